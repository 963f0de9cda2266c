// render: everything the viewer draws.
//
// Owns the OpenGL state of the one window: the initial state, the projection rebuilt on each
// size change, one frame, the mesh in its two modes (lit facets or red wire-frame), and the
// caption over it: a grey bar and two lines of text in `viewState.captionFont`. main() calls
// initRendering() once after the window exists; GLUT calls onReshape() before the first frame
// and on every size change, and onDisplay() whenever a frame is wanted (the idle handler calls
// it too while rotating).
//
// Reads `viewState` and `sceneMesh` (scene/scene.h); writes the stored window size in
// onReshape() and the angle in drawModel(). Every function here needs a current OpenGL
// context. Nothing here can fail.

#pragma once

// The one-time OpenGL state. In perspective mode it also sets a first projection.
void initRendering(int width, int height);

// GLUT reshape handler: viewport and projection for the current `orthographic` flag.
void onReshape(int width, int height);

// GLUT display handler: one whole frame, presented and finished (display.cpp, the only file
// here that needs GLUT).
void onDisplay();

// A frame without its caption: cleared, and the model drawn turned by `viewState.angle` (and,
// before that, pitched by `viewState.pitch`, which the viewer leaves at 0). onDisplay() starts with
// it; headmesh's pictures are made of it.
void drawScene();

// The mesh in the current mode; turns `angle` 2 degrees further. Called by onDisplay().
void drawModel();

// The state and transforms that the model is drawn with in each mode, and what is put back
// after it; drawModel() sends the mesh's vertices in between, with the model-view matrix
// already moved back and down. Apart so that a benchmark can send the same vertices from
// arrays prepared in advance and make every other call exactly as a frame does.
void beginFacets();
void endFacets();
void beginWireframe();
void endWireframe();

// The caption's grey bar across the bottom of the view, and its two lines of Windows-1252 text
// over it, drawn with the model-view matrix at identity. Called by onDisplay(), in this order.
// A null caption font draws no text.
void drawCaptionBar();
void drawCaptionText();

extern const char kCaptionLine1[];
extern const char kCaptionLine2[];

// The width / height ratio of a perspective projection; a zero height counts as square.
double aspectRatio(int width, int height);
