// app: the viewer's entry, its window and its keyboard commands.
//
// main() (app/main.cpp) fills the scene's records (scene/scene.h), opens the window, hands the
// drawing to render/ and runs GLUT's event loop. The handlers here change the scene's flags,
// angle and stored size, one at a time on the one thread.
//
// Touches X11 only to give the window its UTF-8 title, and GLUT only in the key handlers
// (redisplay, resize, full screen, window destruction). Nothing here reports failure to a
// caller: a mesh that cannot be loaded ends the program in main() with a message.

#pragma once

// The window title, Windows-1252 bytes.
extern const char kWindowTitle[];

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
