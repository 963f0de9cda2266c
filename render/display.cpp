// The GLUT display handler: the one place where render/ meets the window system, apart so
// that a picture drawn off-screen (headmesh picture) links the rest without GLUT.

#include "render/render.h"

#include <GL/freeglut.h>

void onDisplay() {
    drawScene();
    drawCaptionBar();
    drawCaptionText();
    glutSwapBuffers();
    glFinish();
}
