// scene: the viewer's process-wide records, below both the shell (app/) and the drawing
// (render/), so that neither reaches into the other for them.
//
// Owns the two records that live for the whole run: `viewState` (what is shown and how) and
// `sceneMesh` (the mesh read at start-up). main() fills them during start-up, in a fixed
// order, before GLUT's event loop starts; from then on only the GLUT handlers read and change
// them, one at a time on the one thread, so nothing is locked. The renderer reads both; the
// keyboard handlers change the flags, the angle and the stored size.
//
// No OpenGL, no window system, nothing that fails: plain records and one angle function.

#pragma once

#include "mesh/mesh.h"

struct BitmapFont;

struct ViewState {
    int orthographic = 1; // 1: orthographic projection, 0: perspective
    int wireframe = 0;    // 0: lit facets, 1: red wire-frame
    int rotating = 0;     // 1: a frame on every idle call
    float angle = 0.0f;   // degrees about the vertical axis, kept in [0, 360)
    float pitch = 0.0f;   // degrees about the view's x axis, before the turn: 0 in the viewer
    int windowWidth = 0;  // 0 until the first reshape
    int windowHeight = 0;
    int windowId = 0;
    BitmapFont* captionFont = nullptr;
    // The idle handler that draws the spin's frames; registered with GLUT only while
    // `rotating` is set, so that a still viewer sleeps in the event loop instead of polling.
    void (*spinFrame)() = nullptr;
};

extern ViewState viewState;
extern Mesh sceneMesh;

// The window's size at start-up, and after the Down arrow.
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 480;

// `degrees` brought into [0, 360). Keeping the angle small keeps single precision exact
// enough for the 2-degree steps, however long the viewer runs.
float wrapDegrees(float degrees);
