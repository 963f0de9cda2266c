/*
 * Gives tests a live freeglut window and reads back what was drawn in it. The functions share the
 * viewer's globals, viewState and sceneMesh, so openTestWindow has to come first: it clears both
 * and creates the context that the others draw in or read from. No main loop runs here; events,
 * reshapes among them, are handled only while pumpEvents is called, which is how a size change
 * reaches viewState. readFrame takes its dimensions from there and returns rows bottom first from
 * either source.
 */
#include "tests/gl_window.h"

#include "scene/scene.h"
#include "render/render.h"

#include <gtest/gtest.h>

// After gtest, whose names X11's macros (None, Bool) would otherwise replace.
#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

// glutMainLoopEvent does not wait for events, so the short sleeps give the X server time to answer
// between rounds; a call lasts at least 10 ms.
void pumpEvents() {
    for (int i = 0; i < 5; ++i) {
        glutMainLoopEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

// Gives up after 2000 pumps, at least 20 seconds. The assertions then fail the test, but return
// from this function only.
void waitForSize(int width, int height) {
    for (int i = 0;
         i < 2000 && (viewState.windowWidth != width || viewState.windowHeight != height); ++i)
        pumpEvents();
    ASSERT_EQ(viewState.windowWidth, width);
    ASSERT_EQ(viewState.windowHeight, height);
}

} // namespace

void openTestWindow() {
    // freeglut accepts glutInit once per process, while windows are replaced for each test.
    static bool initialised = false;
    if (!initialised) {
        int argc = 1;
        char name[] = "test";
        char* argv[] = {name, nullptr};
        glutInit(&argc, argv);
        initialised = true;
    }
    // The old window goes before the reset, which would lose its id.
    if (viewState.windowId) glutDestroyWindow(viewState.windowId);
    viewState = ViewState{};
    sceneMesh = Mesh{};
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutInitWindowPosition(0, 0);
    // Not the viewer's title, so that tests of the real binary never mistake this window.
    viewState.windowId = glutCreateWindow("headview test window");
    glutReshapeFunc(onReshape);
    // Frames are drawn by the tests themselves, when they want them.
    glutDisplayFunc([] {});
    // Needs a current context, which glutCreateWindow has just made.
    initRendering(640, 480);
    waitForSize(640, 480);
}

void resizeTestWindow(int width, int height) {
    glutReshapeWindow(width, height);
    waitForSize(width, height);
    glutSwapBuffers();
}

void loadTestMesh(const std::string& text) {
    MeshStatus status = parseMesh(text.data(), text.size(), "test mesh", &sceneMesh);
    ASSERT_TRUE(status.ok) << status.message;
}

Frame readFrame(bool front) {
    Frame f;
    f.width = viewState.windowWidth;
    f.height = viewState.windowHeight;
    f.rgb.resize(size_t(f.width) * f.height * 3);
    // XGetImage goes to the X server outside OpenGL's command stream, so drawing has to be
    // complete before the pixels are fetched.
    glFinish();
    if (!front) {
        glReadBuffer(GL_BACK);
        // With the default alignment of 4, a row 641 pixels wide (1923 bytes) would be padded to
        // 1924 and the read would run past the tightly sized buffer.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, f.width, f.height, GL_RGB, GL_UNSIGNED_BYTE, f.rgb.data());
        return f;
    }
    // What the window shows, as the X server holds it.
    Display* display = glXGetCurrentDisplay();
    XImage* image = XGetImage(display, glXGetCurrentDrawable(), 0, 0, unsigned(f.width),
                              unsigned(f.height), AllPlanes, ZPixmap);
    if (!image) {
        ADD_FAILURE() << "XGetImage failed";
        // The frame returned here has the right size but is all zeros, that is, black.
        return f;
    }
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            // An XImage has its top row first, so the row is flipped: at height 480, y = 0 reads
            // image row 479.
            unsigned long pixel = XGetPixel(image, x, f.height - 1 - y);
            uint8_t* out = &f.rgb[(size_t(y) * f.width + x) * 3];
            // The count of trailing zeros in the mask is the channel's shift: a red mask of
            // 0xff0000 gives 16, so pixel 0x123456 yields 0x12.
            out[0] = uint8_t((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
            out[1] = uint8_t((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
            out[2] = uint8_t((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
        }
    }
    XDestroyImage(image);
    return f;
}
