// The real viewer on a small closed mesh under valgrind's memcheck, driven by real keys through
// a few hundred frames: spinning, in both modes and both projections. Any invalid access, use
// of an undefined value or definite leak makes valgrind end with status 99. The tables and
// the font that live until exit are still reachable and so are not leaks.

#include "tests/headview_process.h"

#include <X11/keysym.h>

namespace {

class Memcheck : public HeadviewBinary {
  protected:
    // The frames presented so far, as the preloaded counter wrote them.
    long frames() {
        std::string text = readFile(viewer.dir + "/frames");
        return text.empty() ? 0 : std::stol(text);
    }

    bool waitForFrames(long count) {
        for (auto end = std::chrono::steady_clock::now() + 600s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
            if (frames() >= count) return true;
            if (waitForExit(0ms)) return false;
        }
        return false;
    }
};

TEST_F(Memcheck, SpinningInBothModesAndProjections) {
    if (std::string(VALGRIND).empty()) GTEST_SKIP() << "valgrind is not installed";
    // An octahedron takes every path that the bundled head takes (loading, both modes, both
    // projections, the caption), at a frame rate that valgrind can keep up with.
    writeMesh("6\n60 0 0\n-60 0 0\n0 0 60\n0 0 -60\n0 60 0\n0 -60 0\n8\n"
              "1 3 5\n3 2 5\n2 4 5\n4 1 5\n3 1 6\n2 3 6\n4 2 6\n1 4 6\n");
    // keep-debuginfo: the GL driver is unloaded at exit, before the leak check names stacks.
    start({.prefix = {VALGRIND, "--error-exitcode=99", "--keep-debuginfo=yes", "--leak-check=full",
                      "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                      "--num-callers=40", "--suppressions=" VALGRIND_SUPPRESSIONS,
                      "--log-file=" + viewer.dir + "/valgrind.txt"},
           .env = {"LD_PRELOAD=" FRAME_COUNTER,
                   "HEADVIEW_FRAME_COUNT_FILE=" + viewer.dir + "/frames"}});
    // The window appears within a few seconds natively, a minute or so under valgrind.
    Window window = waitForWindow(300s);
    ASSERT_NE(window, 0u) << readFile(viewer.dir + "/valgrind.txt");
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    ASSERT_TRUE(waitForFrames(1));

    struct Step {
        KeySym key;
        const char* what;
        long frames;
    };
    // The viewer starts in the orthographic projection; F4 is the switch to perspective.
    const Step steps[] = {
        {XK_F3, "spinning facets in orthographic projection", 70},
        {XK_F2, "spinning wire-frame in orthographic projection", 70},
        {XK_F4, "spinning wire-frame in perspective", 50},
        {XK_F1, "spinning facets in perspective", 50},
    };
    for (const Step& step : steps) {
        long target = frames() + step.frames;
        press(step.key);
        ASSERT_TRUE(waitForFrames(target))
            << step.what << ": " << frames() << " of " << target << " frames\n"
            << readFile(viewer.dir + "/valgrind.txt");
    }
    press(XK_Escape);
    ASSERT_TRUE(waitForExit(300s)) << "still running after ESC";
    ASSERT_TRUE(WIFEXITED(viewer.status)) << readFile(viewer.dir + "/valgrind.txt");
    EXPECT_EQ(WEXITSTATUS(viewer.status), 0) << readFile(viewer.dir + "/valgrind.txt");
    EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), "");
    std::string log = readFile(viewer.dir + "/valgrind.txt");
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
}

} // namespace
