// app: the viewer's entry, its window, its keyboard commands and the process-wide records.
//
// Owns the two records that live for the whole run: `viewState` (what is shown and how) and
// `sceneMesh` (the mesh read at start-up). main() fills them during start-up, in a fixed
// order, before GLUT's event loop starts; from then on only the GLUT handlers read and change
// them, one at a time on the one thread, so nothing is locked. The renderer reads both; the
// keyboard handlers change the flags, the angle and the stored size.
//
// Touches X11 only to give the window its UTF-8 title, and GLUT only in the key handlers
// (redisplay, resize, full screen, window destruction). Nothing here reports failure to a
// caller: a mesh that cannot be loaded ends the program in main() with a message.

#pragma once

#include "mesh/mesh.h"

struct BitmapFont;

struct ViewState {
    int orthographic = 1; // 1: orthographic projection, 0: perspective
    int wireframe = 0;    // 0: lit facets, 1: red wire-frame
    int rotating = 0;     // 1: a frame on every idle call
    float angle = 0.0f;   // degrees about the vertical axis, kept in [0, 360)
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

// The window title, Windows-1252 bytes.
extern const char kWindowTitle[];

// The window's size at start-up, and after the Down arrow.
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 480;

// `degrees` brought into [0, 360). Keeping the angle small keeps single precision exact
// enough for the 2-degree steps, however long the viewer runs.
float wrapDegrees(float degrees);

// Gives the current GLX window a UTF-8 `_NET_WM_NAME` and `_NET_WM_ICON_NAME` made from the
// Windows-1252 `title`, for window managers that prefer them to the Latin-1 `WM_NAME`.
void setUtf8WindowTitle(const char* title);

// GLUT keyboard handler: ESC destroys the window and ends the process with status 0; every
// other character is ignored. The mouse position is ignored.
void onKey(unsigned char key, int x, int y);

// GLUT special-key handler: F1 facets, F2 wire-frame, F3 starts or stops the spin, F4 switches
// the projection by shrinking the window one pixel, Left and Right turn the model 0.5 degrees,
// Up goes full screen and Down back to 640 x 480. Any other key prints "Teclaram: <code>".
void onSpecialKey(int key, int x, int y);
