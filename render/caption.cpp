/*
 * Draws a grey bar and two lines of text straight in eye space, relying on an identity model-view
 * matrix. Both functions enable colour material so that glColor still counts when a wire-frame
 * frame has left lighting on, then disable it again.
 */
#include "render/render.h"

#include "scene/scene.h"
#include "mesh/view_geometry.h"
#include "text/bitmap_font.h"

#include <GL/gl.h>

// Windows-1252: \347 is c-cedilla, \343 a-tilde, \341 a-acute.
const char kCaptionLine1[] =
    "         Reconstru\347\343o 3D de cabe\347a a partir de uma tomografia.";
const char kCaptionLine2[] =
    "   [F1] Facetas  [F2] Arame  [F3] Rotaciona/P\341ra  [F4] Perspectiva";

void drawCaptionBar() {
    glEnable(GL_COLOR_MATERIAL);
    glColor3f(0.7f, 0.7f, 0.7f);
    glBegin(GL_QUADS);
    using namespace view;
    glVertex3f(kCaptionLeft, kCaptionBottom, kCaptionDepth);
    glVertex3f(kCaptionRight, kCaptionBottom, kCaptionDepth);
    glVertex3f(kCaptionRight, kCaptionTop, kCaptionDepth);
    glVertex3f(kCaptionLeft, kCaptionTop, kCaptionDepth);
    glEnd();
    glDisable(GL_COLOR_MATERIAL);
}

void drawCaptionText() {
    // The raster position takes the colour current when it is set, lit in wire-frame mode.
    glEnable(GL_COLOR_MATERIAL);
    glColor3f(0.0f, 0.5f, 1.0f);
    using namespace view;
    // A raster position outside the view volume is invalid, and OpenGL then drops the whole line,
    // so some perspective windows show the bar alone.
    glRasterPos3i(kCaptionTextX, kCaptionLine1Y, kCaptionTextDepth);
    printFontText(viewState.captionFont, 1, "%s", kCaptionLine1);
    glRasterPos3i(kCaptionTextX, kCaptionLine2Y, kCaptionTextDepth);
    printFontText(viewState.captionFont, 1, "%s", kCaptionLine2);
    glDisable(GL_COLOR_MATERIAL);
}
