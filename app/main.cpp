#include "app/app.h"
#include "scene/scene.h"
#include "render/render.h"
#include "text/bitmap_font.h"

#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void onIdle() {
    // Draws and presents at once, without a redisplay request.
    if (viewState.rotating) onDisplay();
}

// Runs before the event loop, so a file that cannot be read never shows as a partial mesh.
void loadMesh() {
    MeshStatus status = readMeshFile(kMeshFileName, &sceneMesh);
    if (!status.ok) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        std::exit(1);
    }
}

// freeglut would say only "failed to open display ''" when no display is named at all.
bool displayNamed(int argc, char** argv) {
    const char* name = std::getenv("DISPLAY");
    if (name && *name) return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-display") == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (!displayNamed(argc, argv)) {
        std::fprintf(stderr, "headview: no X display: DISPLAY is not set; run it in an X session "
                             "or under Xvfb\n");
        return 1;
    }
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(kWindowWidth, kWindowHeight);
    glutInitWindowPosition(0, 0);
    // freeglut stores the bytes as a Latin-1 WM_NAME, which agrees with Windows-1252 on
    // every character of this title; the UTF-8 name is for window managers that prefer it.
    viewState.windowId = glutCreateWindow(kWindowTitle);
    setUtf8WindowTitle(kWindowTitle);
    glutReshapeFunc(onReshape);
    glutDisplayFunc(onDisplay);
    glutKeyboardFunc(onKey);
    glutSpecialFunc(onSpecialKey);
    // Found among fontconfig's fonts; null if there are none, and then the caption has no text.
    viewState.captionFont = createBitmapFont(FcConfigGetCurrent(), "Arial", 22, FW_DONTCARE, 0);
    viewState.spinFrame = onIdle;
    if (viewState.rotating) glutIdleFunc(onIdle);
    initRendering(kWindowWidth, kWindowHeight);
    loadMesh();
    glutMainLoop();
    return 0;
}
