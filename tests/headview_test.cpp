// The real headview binary on the bundled head and on small files: its window, its keys, its
// output and its exit status.

#include "mesh/mesh.h"
#include "tests/headview_process.h"

#include <X11/keysym.h>

namespace {

TEST_F(HeadviewBinary, OpensItsTitledWindowAtTheCorner) {
    writeMesh("3\n-50 0 -50\n50 0 -50\n0 0 50\n1\n1 2 3\n");
    start();
    Window w = waitForWindow();
    ASSERT_NE(w, 0u) << readFile(viewer.dir + "/stderr.txt");
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(display, w, &a));
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(a.height, 480);
    int x, y;
    Window child;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(property(w, "WM_NAME", "STRING"), kTitleCp1252);
    // The UTF-8 title comes a moment after the window: freeglut maps the window before the
    // viewer can add it, so a loaded machine can show the window without it for a while.
    std::string utf8;
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         (utf8 = property(w, "_NET_WM_NAME", "UTF8_STRING")) != kTitleUtf8 &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(utf8, kTitleUtf8);

    // The lit triangle, the caption's bar and its text are drawn.
    Look look;
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         look.facets == 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        look = lookOf(shot(w));
    }
    EXPECT_GT(look.facets, 100);
    EXPECT_GT(look.bar, 20000);
    EXPECT_GT(look.text, 500);
    EXPECT_EQ(output(0ms), "");
    EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), "");
}

// Files at the edges of the format still give a running viewer.
TEST_F(HeadviewBinary, KeepsRunningOnValidEdgeFiles) {
    const char* files[] = {
        "0 0",
        "3 0 0 0 1 0 0 0 0 1 0",
        "1\r\n+1.5\t-2e1 3.\r\n1\r\n1 1 1\r\ntrailing words are never read",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        writeMesh(text);
        start();
        ASSERT_NE(waitForWindow(), 0u) << readFile(viewer.dir + "/stderr.txt");
        EXPECT_FALSE(waitForExit(300ms));
        stop();
    }
}

// The viewer on the bundled head, driven by real key presses through the XTEST extension.
class HeadviewKeys : public HeadviewBinary {
  protected:
    void SetUp() override {
        HeadviewBinary::SetUp();
        int event, error, major, minor;
        ASSERT_TRUE(XTestQueryExtension(display, &event, &error, &major, &minor))
            << "the X server has no XTEST";
        std::filesystem::copy_file(HEADVIEW_SAMPLE, viewer.dir + "/dataTest.dat");
        start();
        window = waitForWindow();
        ASSERT_NE(window, 0u) << readFile(viewer.dir + "/stderr.txt");
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        ASSERT_TRUE(waitForShot([](const Shot& s) { return lookOf(s).facets > 1000; }));
    }

    Shot shot() { return HeadviewBinary::shot(window); }

    // Waits for what the window shows to satisfy `test`.
    bool waitForShot(const std::function<bool(const Shot&)>& test) {
        for (auto end = std::chrono::steady_clock::now() + kPatience;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
            if (test(shot())) return true;
        return false;
    }

    // Waits for the window to take the size and place given.
    bool waitForGeometry(int x, int y, int width, int height) {
        return waitForShot([&](const Shot&) {
            XWindowAttributes a;
            int rx, ry;
            Window child;
            XGetWindowAttributes(display, window, &a);
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &rx, &ry,
                                  &child);
            return a.width == width && a.height == height && rx == x && ry == y;
        });
    }

    // What the window shows once no frame is being drawn.
    Shot stillShot() {
        // Unchanged for 600 ms: longer than a frame of the head takes even under the
        // sanitizers on a loaded machine, so a slow frame is not mistaken for stillness.
        Shot last = shot();
        int same = 0;
        for (int i = 0; i < 150 && same < 6; ++i) {
            std::this_thread::sleep_for(100ms);
            Shot next = shot();
            same = next == last ? same + 1 : 0;
            last = next;
        }
        if (same < 6) ADD_FAILURE() << "the window never stopped changing";
        return last;
    }

    Window window = 0;
};

TEST_F(HeadviewKeys, F2DrawsRedLinesAndF1FacetsAgain) {
    press(XK_F2);
    EXPECT_TRUE(waitForShot([](const Shot& s) {
        Look look = lookOf(s);
        return look.facets == 0 && look.lines > 1000;
    })) << "no wire-frame frame after F2";
    press(XK_F1);
    EXPECT_TRUE(waitForShot([](const Shot& s) {
        Look look = lookOf(s);
        return look.facets > 1000 && look.lines == 0;
    })) << "no facet frame after F1";
    EXPECT_EQ(output(0ms), "");
}

TEST_F(HeadviewKeys, F4UpAndDownResizeTheWindow) {
    press(XK_F4);
    EXPECT_TRUE(waitForGeometry(0, 0, 639, 479)) << "after the first F4";
    press(XK_F4);
    EXPECT_TRUE(waitForGeometry(0, 0, 638, 478)) << "after the second F4";
    // Without a window manager, full screen is the window resized to the screen.
    press(XK_Up);
    EXPECT_TRUE(waitForGeometry(0, 0, DisplayWidth(display, DefaultScreen(display)),
                                DisplayHeight(display, DefaultScreen(display))))
        << "after Up";
    press(XK_Down);
    EXPECT_TRUE(waitForGeometry(0, 0, 640, 480)) << "after Down";
    EXPECT_TRUE(waitForShot([](const Shot& s) { return lookOf(s).facets > 1000; }))
        << "no frame of the head after Down";
    EXPECT_EQ(output(0ms), "");
}

TEST_F(HeadviewKeys, F3SpinsTheHeadAndASecondF3StopsIt) {
    Shot before = stillShot();
    press(XK_F3);
    Shot first;
    EXPECT_TRUE(waitForShot([&](const Shot& s) {
        first = s;
        return s != before && lookOf(s).facets > 1000;
    })) << "the head does not start turning";
    EXPECT_TRUE(waitForShot([&](const Shot& s) { return s != first && lookOf(s).facets > 1000; }))
        << "the head does not turn between two reads";

    press(XK_F3);
    Shot stopped = stillShot();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shot(), stopped) << "the head still turns after the second F3";
    EXPECT_EQ(output(0ms), "");
}

TEST_F(HeadviewKeys, PageUpPrintsItsCodeAtOnce) {
    press(XK_Prior);
    EXPECT_EQ(output(kPatience, "\n"), "Teclaram: 104\n");
    // Still running: the line came through the pipe when it was written, not at exit.
    EXPECT_FALSE(waitForExit(0ms));
    press(XK_F12);
    EXPECT_EQ(output(kPatience, "12\n"), "Teclaram: 104\nTeclaram: 12\n");
}

TEST_F(HeadviewKeys, LettersDigitsAndReturnChangeNothing) {
    Shot before = stillShot();
    for (KeySym key : {XK_a, XK_q, XK_5, XK_Return, XK_space})
        press(key);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shot(), before);
    EXPECT_FALSE(waitForExit(0ms));
    EXPECT_EQ(output(0ms), "");
}

TEST_F(HeadviewKeys, EscEndsWithStatusZero) {
    press(XK_Escape);
    ASSERT_TRUE(waitForExit(kPatience)) << "still running after ESC";
    ASSERT_TRUE(WIFEXITED(viewer.status));
    EXPECT_EQ(WEXITSTATUS(viewer.status), 0);
    EXPECT_EQ(output(1s), "");
    EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), "");
}

// The viewer must print what its loader says of the file, and nothing else. The loader's own
// messages are checked word for word by the mesh tests; here they are taken from the loader,
// run in this process on the same file. The viewer run as another user is the exception: this
// process (root) would read the file, so that case gives its message itself.
struct BadFile {
    const char* name;
    std::function<void(const std::string& dir)> make;
    bool asNobody = false; // root reads any file, whatever its mode
    std::string message = {};
};

// Test names carry the case name; gtest would print the bytes otherwise.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

void writeText(const std::string& dir, const std::string& text) {
    std::ofstream(dir + "/dataTest.dat", std::ios::binary) << text;
}

class RefusesBadFile : public HeadviewBinary, public testing::WithParamInterface<BadFile> {};

TEST_P(RefusesBadFile, ExitsWithStatusOneAndOneLine) {
    GetParam().make(viewer.dir);
    start({.asNobody = GetParam().asNobody});
    ASSERT_TRUE(waitForExit(kPatience)) << "still running";
    ASSERT_TRUE(WIFEXITED(viewer.status));
    EXPECT_EQ(WEXITSTATUS(viewer.status), 1);
    std::string message = GetParam().message;
    if (message.empty()) {
        // Named as the viewer names it, from its own folder.
        Mesh mesh;
        message = readMeshFile((viewer.dir + "/dataTest.dat").c_str(), &mesh).message;
        ASSERT_EQ(message.rfind(viewer.dir + "/", 0), 0u) << message;
        message.erase(0, viewer.dir.size() + 1);
    }
    EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), message + "\n");
    EXPECT_EQ(output(1s), "");
}

INSTANTIATE_TEST_SUITE_P(
    HeadviewBinary, RefusesBadFile,
    testing::Values(
        BadFile{"Missing", [](const std::string&) {}},
        BadFile{
            "Directory",
            [](const std::string& d) { std::filesystem::create_directory(d + "/dataTest.dat"); }},
        BadFile{"Fifo", [](const std::string& d) { mkfifo((d + "/dataTest.dat").c_str(), 0600); }},
        BadFile{"Unreadable",
                [](const std::string& d) {
                    writeText(d, "3 0 0 0 1 0 0 0 0 1 1 1 2 3");
                    chmod((d + "/dataTest.dat").c_str(), 0);
                },
                true, "dataTest.dat: cannot open: Permission denied"},
        BadFile{"Empty", [](const std::string& d) { writeText(d, ""); }},
        BadFile{"EndsEarly", [](const std::string& d) { writeText(d, "1\n0 0            "); }},
        BadFile{"DecimalComma", [](const std::string& d) { writeText(d, "1\n0 1,5 0\n0"); }},
        BadFile{"NegativeCount", [](const std::string& d) { writeText(d, "-3 0"); }},
        BadFile{"CountBeyond32Bits",
                [](const std::string& d) { writeText(d, "1 0 0 0 4294967296"); }},
        BadFile{"CountLargerThanFile",
                [](const std::string& d) { writeText(d, "2000000000\n1 2 3 4 5 6 7"); }},
        BadFile{"Overflow", [](const std::string& d) { writeText(d, "1\n1e39 0 0\n0"); }},
        BadFile{"NotFinite", [](const std::string& d) { writeText(d, "1\n0 inf 0\n0"); }},
        BadFile{"IndexOutOfRange",
                [](const std::string& d) { writeText(d, "1\n0 0 0\n1\n1 1 2\n"); }}),
    [](const testing::TestParamInfo<BadFile>& p) { return p.param.name; });

} // namespace
