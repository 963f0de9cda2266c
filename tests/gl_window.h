// A real freeglut window for tests, made as the viewer makes its own, with the renderer's
// handlers registered. Needs an X display (the test runner starts Xvfb when there is none).

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Creates the 640 x 480 window at (0, 0) with a new OpenGL context, resets the viewer's
// records, sets the initial OpenGL state and waits for the first reshape. Each call replaces
// the window of the call before, so every test starts from OpenGL's initial state.
void openTestWindow();

// Lets freeglut handle pending events for a moment.
void pumpEvents();

// Asks for a new window size and waits until the reshape has arrived.
void resizeTestWindow(int width, int height);

// Puts `text`, in the mesh file format, into the viewer's mesh; fails the test if refused.
void loadTestMesh(const std::string& text);

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // bottom row first, as OpenGL reads it
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// Reads what the window shows, from the X server, or else the back buffer.
Frame readFrame(bool front = true);
