// A long run: 120 000 frames with the spin on, as the idle handler draws them, on a tiny mesh
// in a small window, with the caption font of the viewer. The angle must stay in [0, 360) and
// move 2 degrees every frame, no OpenGL error may arise, and resident memory must not grow
// over the last 100 000.

#include "app/view_state.h"
#include "render/render.h"
#include "tests/gl_window.h"
#include "text/bitmap_font.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace {

long residentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

constexpr int kWarmUp = 20000;
constexpr int kFrames = 100000;

// Every 5000 frames the next of the four modes: facets or wire-frame, each in both projections.
void setMode(int frame) {
    int mode = frame / 5000 % 4;
    viewState.wireframe = mode % 2;
    if (viewState.orthographic != mode / 2) {
        viewState.orthographic = mode / 2;
        onReshape(160, 120);
    }
}

TEST(LongRun, AHundredThousandSpinningFrames) {
    openTestWindow();
    resizeTestWindow(160, 120);
    loadTestMesh("3\n-50 0 -50\n50 0 -50\n0 0 50\n1\n1 2 3\n");
    viewState.captionFont = createBitmapFont(FcConfigGetCurrent(), "Arial", 22, FW_DONTCARE, 0);
    viewState.rotating = 1;

    // The driver and the allocator settle their pools during the first round of the modes;
    // from then on nothing may grow.
    [[maybe_unused]] long warm = 0;
    int wrongSteps = 0, outOfRange = 0;
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        setMode(frame);
        float before = viewState.angle;
        onDisplay();
        float after = viewState.angle;
        outOfRange += !(after >= 0.0f && after < 360.0f);
        wrongSteps += std::fmod(after - before + 360.0f, 360.0f) != 2.0f;
        if (frame % 1000 == 0) {
            glutMainLoopEvent();
            ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "at frame " << frame;
        }
        if (frame == kWarmUp) warm = residentBytes();
    }
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(wrongSteps, 0);
    EXPECT_EQ(viewState.angle, std::fmod(2.0f * (kWarmUp + kFrames), 360.0f));
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; resident memory is "
                    "measured in the plain build";
#else
    long growth = residentBytes() - warm;
    std::printf("resident after %d frames: %ld KiB, %ld KiB more than after the first %d\n",
                kWarmUp + kFrames, residentBytes() / 1024, growth / 1024, kWarmUp);
    // A leak of even 8 bytes a frame would add 800 KB.
    EXPECT_LT(growth, 256 << 10);
#endif
}

} // namespace
