// A long run: 120 000 frames with the spin on, as the idle handler draws them, on a tiny mesh
// in a small window, with the caption font of the viewer. The angle must stay in [0, 360) and
// move 2 degrees every frame, no OpenGL error may arise, and memory must not grow steadily
// over the last 100 000.
//
// Memory is sampled every 10 000 frames, both resident and in use on the heap. Allocator and
// driver pools grow in steps, now and then, by up to about a megabyte on a loaded machine; a
// leak grows with every frame. So the lowest of the last three samples is compared with the
// lowest of the first three: a leak of 64 bytes a frame (6.4 MB in all) shows on the heap as
// about 6 MB, far above the 2 MiB allowed there, while a step of noise is under it.
// HEADVIEW_TEST_LEAK_BYTES=N leaks N bytes a frame, to see the check catch it.

#include "scene/scene.h"
#include "render/render.h"
#include "tests/gl_window.h"
#include "text/bitmap_font.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <malloc.h>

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

size_t heapBytes() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

#if defined(__SANITIZE_ADDRESS__)
// Memory is not measured under the sanitizers (below), and each frame costs ten times as much:
// a shorter run still checks every frame's angle and the OpenGL errors across all modes.
constexpr int kWarmUp = 5000;
#else
constexpr int kWarmUp = 20000;
#endif
constexpr int kSampleEvery = 10000;
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFrames = 35000;
#else
constexpr int kFrames = 100000;
#endif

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
    std::vector<long> resident;
    std::vector<long> heap;
    const char* inject = std::getenv("HEADVIEW_TEST_LEAK_BYTES");
    const size_t leak = inject ? size_t(std::atol(inject)) : 0;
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
        if (leak) std::memset(std::malloc(leak), 1, leak);
        if (frame >= kWarmUp && (frame - kWarmUp) % kSampleEvery == 0) {
            resident.push_back(residentBytes());
            heap.push_back(long(heapBytes()));
        }
    }
    resident.push_back(residentBytes());
    heap.push_back(long(heapBytes()));
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(wrongSteps, 0);
    EXPECT_EQ(viewState.angle, std::fmod(2.0f * (kWarmUp + kFrames), 360.0f));
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; resident memory is "
                    "measured in the plain build";
#else
    auto growth = [](const std::vector<long>& samples) {
        return *std::min_element(samples.end() - 3, samples.end()) -
               *std::min_element(samples.begin(), samples.begin() + 3);
    };
    std::printf("after %d frames: resident %ld KiB (%+ld KiB), heap %ld KiB (%+ld KiB)\n",
                kWarmUp + kFrames, resident.back() / 1024, growth(resident) / 1024,
                heap.back() / 1024, growth(heap) / 1024);
    // The heap sees every allocation of ours and the driver's; a leak there is caught at 64
    // bytes a frame. Resident memory also moves with the driver's own mappings and with freed
    // memory being reused, so it only bounds gross growth outside the heap.
    EXPECT_LT(growth(heap), 2 << 20);
    EXPECT_LT(growth(resident), 16 << 20);
#endif
}

} // namespace
