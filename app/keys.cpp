#include "app/app.h"
#include "scene/scene.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned char kEscape = 27;
constexpr float kTurnPerArrow = 0.5f;

void askForSizeOnceWindowed(int size);

// Leaving full screen, freeglut restores the size the window had before it, and does so after
// any size asked for in the same turn of its event loop. A size asked for while full screen is
// therefore asked for again once freeglut has left full screen. Window sizes fit in 16 bits.
void askForSize(int width, int height) {
    glutReshapeWindow(width, height);
    if (glutGet(GLUT_FULL_SCREEN)) glutTimerFunc(1, askForSizeOnceWindowed, width << 16 | height);
}

void askForSizeOnceWindowed(int size) {
    if (glutGet(GLUT_FULL_SCREEN))
        glutTimerFunc(1, askForSizeOnceWindowed, size);
    else
        glutReshapeWindow(size >> 16, size & 0xffff);
}

} // namespace

void onKey(unsigned char key, int, int) {
    if (key != kEscape) return;
    glutDestroyWindow(viewState.windowId);
    std::exit(0);
}

void onSpecialKey(int key, int, int) {
    switch (key) {
    case GLUT_KEY_F1:
        viewState.wireframe = 0;
        glutPostRedisplay();
        break;
    case GLUT_KEY_F2:
        viewState.wireframe = 1;
        glutPostRedisplay();
        break;
    case GLUT_KEY_F3:
        // The frames come from the idle handler; nothing is drawn here.
        viewState.rotating = !viewState.rotating;
        glutIdleFunc(viewState.rotating ? viewState.spinFrame : nullptr);
        break;
    case GLUT_KEY_F4: {
        // The projection follows through the reshape that the smaller window brings. X refuses
        // a zero size, and freeglut would end the program, so the window stops at 1 x 1.
        viewState.orthographic = !viewState.orthographic;
        int width = std::max(viewState.windowWidth - 1, 1);
        int height = std::max(viewState.windowHeight - 1, 1);
        askForSize(width, height);
        viewState.windowWidth = width;
        viewState.windowHeight = height;
        break;
    }
    case GLUT_KEY_LEFT:
        viewState.angle = wrapDegrees(viewState.angle - kTurnPerArrow);
        glutPostRedisplay();
        break;
    case GLUT_KEY_RIGHT:
        viewState.angle = wrapDegrees(viewState.angle + kTurnPerArrow);
        glutPostRedisplay();
        break;
    case GLUT_KEY_UP:
        glutFullScreen();
        break;
    case GLUT_KEY_DOWN:
        askForSize(kWindowWidth, kWindowHeight);
        break;
    default:
        // Flushed at once: standard output is often a pipe, and its reader waits for the line.
        std::printf("Teclaram: %d\n", key);
        std::fflush(stdout);
        break;
    }
}
