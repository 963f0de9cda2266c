// The keyboard handlers called on a real window under X, with freeglut's events pumped after
// each key: what they change at once, what frames follow, and what they print.

#include "app/app.h"
#include "scene/scene.h"
#include "render/render.h"
#include "tests/gl_window.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

namespace {

int framesDrawn = 0;
int reshapes = 0;

// Pumps until nothing has happened for a while, so that every frame a key brought is drawn.
void settle() {
    for (int quiet = 0; quiet < 10;) {
        int before = framesDrawn + reshapes;
        pumpEvents();
        quiet = framesDrawn + reshapes == before ? quiet + 1 : 0;
    }
}

class Keys : public testing::Test {
  protected:
    void SetUp() override {
        openTestWindow();
        loadTestMesh("3\n-50 0 -50\n50 0 -50\n0 0 50\n1\n1 2 3\n");
        glutDisplayFunc([] {
            ++framesDrawn;
            onDisplay();
        });
        glutReshapeFunc([](int width, int height) {
            ++reshapes;
            onReshape(width, height);
        });
        settle();
        framesDrawn = 0;
        reshapes = 0;
    }
    // Every key, and every frame and reshape it brought, leaves OpenGL without an error.
    void TearDown() override {
        settle();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // After a key that must do nothing, with the angle set to 10 before it.
    void expectNothingChanged() {
        settle();
        EXPECT_EQ(framesDrawn, 0);
        EXPECT_EQ(reshapes, 0);
        EXPECT_EQ(viewState.angle, 10.0f);
        EXPECT_EQ(viewState.orthographic, 1);
        EXPECT_EQ(viewState.wireframe, 0);
        EXPECT_EQ(viewState.rotating, 0);
        EXPECT_EQ(viewState.windowWidth, 640);
        EXPECT_EQ(viewState.windowHeight, 480);
    }
};

// Runs `call` with standard output sent to a file, and returns what had reached the file
// when `call` returned: a line still in stdio's buffer is not there.
std::string stdoutOf(const std::function<void()>& call) {
    std::fflush(stdout);
    FILE* file = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    call();
    std::string written;
    char buffer[256];
    ssize_t n;
    while ((n = pread(fileno(file), buffer, sizeof buffer, off_t(written.size()))) > 0)
        written.append(buffer, size_t(n));
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(file);
    return written;
}

struct Flags {
    int wireframe, rotating;
    float angle;
};

struct SpecialKeyCase {
    const char* name;
    int key;
    Flags before, after; // `after`: at once, when the handler returns
    int frames;          // frames that follow once events are handled
};

void PrintTo(const SpecialKeyCase& c, std::ostream* os) {
    *os << c.name;
}

class SpecialKey : public Keys, public testing::WithParamInterface<SpecialKeyCase> {};

TEST_P(SpecialKey, ChangesTheStateAndAsksForTheFramesItShould) {
    const SpecialKeyCase& c = GetParam();
    viewState.wireframe = c.before.wireframe;
    viewState.rotating = c.before.rotating;
    viewState.angle = c.before.angle;
    EXPECT_EQ(stdoutOf([&] { onSpecialKey(c.key, 10, 20); }), "");
    EXPECT_EQ(viewState.wireframe, c.after.wireframe);
    EXPECT_EQ(viewState.rotating, c.after.rotating);
    EXPECT_EQ(viewState.angle, c.after.angle);
    EXPECT_EQ(viewState.orthographic, 1);
    EXPECT_EQ(framesDrawn, 0) << "the handler drew a frame itself";

    // No idle handler is registered here, so with the spin on no frame may come either.
    settle();
    EXPECT_EQ(framesDrawn, c.frames);
    EXPECT_EQ(viewState.angle, wrapDegrees(c.after.angle + 2.0f * c.frames));
    EXPECT_EQ(reshapes, 0);
    EXPECT_EQ(viewState.windowWidth, 640);
    EXPECT_EQ(viewState.windowHeight, 480);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SpecialKey,
    testing::Values(SpecialKeyCase{"F1FromWireframe", GLUT_KEY_F1, {1, 0, 10}, {0, 0, 10}, 1},
                    SpecialKeyCase{"F1InFacetMode", GLUT_KEY_F1, {0, 0, 10}, {0, 0, 10}, 1},
                    SpecialKeyCase{"F2", GLUT_KEY_F2, {0, 0, 10}, {1, 0, 10}, 1},
                    SpecialKeyCase{"F2InWireframe", GLUT_KEY_F2, {1, 0, 10}, {1, 0, 10}, 1},
                    SpecialKeyCase{"F3Starts", GLUT_KEY_F3, {1, 0, 10}, {1, 1, 10}, 0},
                    SpecialKeyCase{"F3Stops", GLUT_KEY_F3, {0, 1, 10}, {0, 0, 10}, 0},
                    SpecialKeyCase{"Left", GLUT_KEY_LEFT, {0, 0, 10}, {0, 0, 9.5f}, 1},
                    SpecialKeyCase{"Right", GLUT_KEY_RIGHT, {1, 0, 10}, {1, 0, 10.5f}, 1},
                    SpecialKeyCase{"LeftPastZero", GLUT_KEY_LEFT, {0, 0, 0}, {0, 0, 359.5f}, 1},
                    SpecialKeyCase{
                        "RightPast360", GLUT_KEY_RIGHT, {0, 0, 359.75f}, {0, 0, 0.25f}, 1}),
    [](const testing::TestParamInfo<SpecialKeyCase>& p) { return p.param.name; });

TEST_F(Keys, TwoF3PressesRestoreTheSpin) {
    for (int rotating : {0, 1}) {
        viewState.rotating = rotating;
        onSpecialKey(GLUT_KEY_F3, 0, 0);
        onSpecialKey(GLUT_KEY_F3, 0, 0);
        EXPECT_EQ(viewState.rotating, rotating);
    }
}

bool perspective(const GLdouble* m) {
    return m[11] == -1 && m[15] == 0;
}

// F4 switches the projection through the reshape that the one-pixel-smaller window brings.
TEST_F(Keys, F4SwitchesTheProjectionThroughTheReshape) {
    viewState.angle = 30;
    viewState.wireframe = 1;
    viewState.rotating = 1;
    onSpecialKey(GLUT_KEY_F4, 0, 0);
    // The stored size is lowered at once, before the reshape arrives.
    EXPECT_EQ(viewState.orthographic, 0);
    EXPECT_EQ(viewState.windowWidth, 639);
    EXPECT_EQ(viewState.windowHeight, 479);
    EXPECT_EQ(reshapes, 0);
    EXPECT_EQ(framesDrawn, 0);

    settle();
    EXPECT_EQ(reshapes, 1);
    EXPECT_EQ(glutGet(GLUT_WINDOW_WIDTH), 639);
    EXPECT_EQ(glutGet(GLUT_WINDOW_HEIGHT), 479);
    GLdouble m[16];
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    EXPECT_TRUE(perspective(m));
    EXPECT_NEAR(m[5] / m[0], 639.0 / 479.0, 1e-6); // held in single precision
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 639);
    EXPECT_EQ(viewport[3], 479);
    // Only the frames that follow the reshape turn the model; nothing else changed.
    EXPECT_GE(framesDrawn, 1);
    EXPECT_EQ(viewState.angle, 30.0f + 2.0f * framesDrawn);
    EXPECT_EQ(viewState.wireframe, 1);
    EXPECT_EQ(viewState.rotating, 1);

    onSpecialKey(GLUT_KEY_F4, 0, 0);
    settle();
    EXPECT_EQ(viewState.orthographic, 1);
    EXPECT_EQ(glutGet(GLUT_WINDOW_WIDTH), 638);
    EXPECT_EQ(glutGet(GLUT_WINDOW_HEIGHT), 478);
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    EXPECT_FALSE(perspective(m));
    EXPECT_FLOAT_EQ(m[0], 1.0f / 160);
    EXPECT_FLOAT_EQ(m[5], 1.0f / 120);
}

struct ShrinkCase {
    int width, height;       // the window before F4
    int newWidth, newHeight; // what F4 asks for and stores
};

void PrintTo(const ShrinkCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height;
}

class F4Shrinks : public Keys, public testing::WithParamInterface<ShrinkCase> {};

// X refuses a zero size, and freeglut would then end the program: the window stops at 1 x 1.
TEST_P(F4Shrinks, NeverBelowOnePixel) {
    const ShrinkCase& c = GetParam();
    resizeTestWindow(c.width, c.height);
    settle();
    onSpecialKey(GLUT_KEY_F4, 0, 0);
    EXPECT_EQ(viewState.windowWidth, c.newWidth);
    EXPECT_EQ(viewState.windowHeight, c.newHeight);
    settle();
    EXPECT_EQ(glutGet(GLUT_WINDOW_WIDTH), c.newWidth);
    EXPECT_EQ(glutGet(GLUT_WINDOW_HEIGHT), c.newHeight);
    EXPECT_EQ(viewState.windowWidth, c.newWidth);
    EXPECT_EQ(viewState.windowHeight, c.newHeight);
}

INSTANTIATE_TEST_SUITE_P(Keys, F4Shrinks,
                         testing::Values(ShrinkCase{2, 2, 1, 1}, ShrinkCase{1, 1, 1, 1},
                                         ShrinkCase{1, 5, 1, 4}, ShrinkCase{7, 1, 6, 1}),
                         [](const testing::TestParamInfo<ShrinkCase>& p) {
                             return std::to_string(p.param.width) + "x" +
                                    std::to_string(p.param.height);
                         });

void waitForStoredSize(int width, int height) {
    for (int i = 0;
         i < 2000 && (viewState.windowWidth != width || viewState.windowHeight != height); ++i)
        pumpEvents();
}

void pressDownAndWaitFor640x480() {
    onSpecialKey(GLUT_KEY_DOWN, 0, 0);
    waitForStoredSize(640, 480);
    settle();
    EXPECT_EQ(glutGet(GLUT_WINDOW_WIDTH), 640);
    EXPECT_EQ(glutGet(GLUT_WINDOW_HEIGHT), 480);
}

// Without a window manager, full screen is the window resized to the screen at its corner.
// Leaving it, freeglut would restore the size from before; the keys' own sizes win.
TEST_F(Keys, UpGoesFullScreenAndDownComesBack) {
    const int screenWidth = glutGet(GLUT_SCREEN_WIDTH);
    const int screenHeight = glutGet(GLUT_SCREEN_HEIGHT);
    ASSERT_GT(screenWidth, 640);
    onSpecialKey(GLUT_KEY_F4, 0, 0);
    settle();
    onSpecialKey(GLUT_KEY_F4, 0, 0);
    settle();
    ASSERT_EQ(glutGet(GLUT_WINDOW_WIDTH), 638);
    framesDrawn = 0;

    onSpecialKey(GLUT_KEY_UP, 0, 0);
    EXPECT_EQ(framesDrawn, 0);
    waitForStoredSize(screenWidth, screenHeight);
    EXPECT_EQ(viewState.windowWidth, screenWidth);
    EXPECT_EQ(viewState.windowHeight, screenHeight);
    EXPECT_EQ(glutGet(GLUT_WINDOW_X), 0);
    EXPECT_EQ(glutGet(GLUT_WINDOW_Y), 0);
    EXPECT_EQ(glutGet(GLUT_FULL_SCREEN), 1);

    pressDownAndWaitFor640x480();
    EXPECT_EQ(glutGet(GLUT_FULL_SCREEN), 0);

    // F4 in full screen leaves it for a window one pixel smaller than the screen.
    onSpecialKey(GLUT_KEY_UP, 0, 0);
    waitForStoredSize(screenWidth, screenHeight);
    onSpecialKey(GLUT_KEY_F4, 0, 0);
    settle();
    EXPECT_EQ(glutGet(GLUT_WINDOW_WIDTH), screenWidth - 1);
    EXPECT_EQ(glutGet(GLUT_WINDOW_HEIGHT), screenHeight - 1);
    EXPECT_EQ(viewState.windowWidth, screenWidth - 1);
    EXPECT_EQ(viewState.windowHeight, screenHeight - 1);
    EXPECT_EQ(glutGet(GLUT_FULL_SCREEN), 0);

    pressDownAndWaitFor640x480();
    // Three F4 presses: the projection is perspective; nothing else changed.
    EXPECT_EQ(viewState.orthographic, 0);
    EXPECT_EQ(viewState.wireframe, 0);
    EXPECT_EQ(viewState.rotating, 0);
}

// F5-F12, Page Up, Page Down, Home, End and Insert, and codes GLUT never sends.
class UnknownSpecialKey : public Keys, public testing::WithParamInterface<int> {};

TEST_P(UnknownSpecialKey, PrintsOneLineAtOnceAndChangesNothing) {
    const int key = GetParam();
    viewState.angle = 10;
    // The line must have left stdio's buffer by the time the handler returns.
    EXPECT_EQ(stdoutOf([&] { onSpecialKey(key, 0, 0); }),
              "Teclaram: " + std::to_string(key) + "\n");
    expectNothingChanged();
}

INSTANTIATE_TEST_SUITE_P(Keys, UnknownSpecialKey,
                         testing::Values(5, 6, 7, 8, 9, 10, 11, 12, GLUT_KEY_PAGE_UP,
                                         GLUT_KEY_PAGE_DOWN, GLUT_KEY_HOME, GLUT_KEY_END,
                                         GLUT_KEY_INSERT, 0, -1, 1000));

// Only ESC has an action, and it ends the process; the real binary's tests press it.
TEST_F(Keys, OrdinaryCharactersDoNothing) {
    viewState.angle = 10;
    const int characters[] = {'a',  'Z', '0', '9', '\r', '\n', ' ',
                              '\t', 26,  28,  127, 0x80, 0xe7, 0xff};
    for (int c : characters) {
        SCOPED_TRACE(c);
        EXPECT_EQ(stdoutOf([&] { onKey(static_cast<unsigned char>(c), 0, 0); }), "");
    }
    expectNothingChanged();
}

} // namespace
