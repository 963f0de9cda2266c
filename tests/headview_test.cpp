// The real headview binary, started in a folder of its own under X and watched from outside:
// its window, its output and its exit status.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest, whose names X11's macros would otherwise replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

// The title as the viewer holds it, Windows-1252, and as UTF-8.
const std::string kTitleCp1252 = "mrq2718 Computa\xe7\xe3o Gr\xe1"
                                 "fica TOLV - Rota\xe7\xe3o de Objetos "
                                 "Facetados e Modelos de Arame";
const std::string kTitleUtf8 = "mrq2718 Computa\xc3\xa7\xc3\xa3o Gr\xc3\xa1"
                               "fica TOLV - Rota\xc3\xa7\xc3\xa3o de "
                               "Objetos Facetados e Modelos de Arame";

struct Viewer {
    std::string dir;
    pid_t pid = -1;
    int status = -1; // set once the process has ended
    int out = -1;    // the read end of the pipe that is its standard output
    std::string output;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a window shows, one 0xRRGGBB value per pixel, top row first.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    bool operator==(const Shot&) const = default;
};

// How many pixels look like lit facets, wire-frame lines, the caption's bar and its text.
// Facets carry the blue of their ambient light over the green of their colour; lines are red,
// with green and blue equal (zero, or the specular white a facet frame left behind). In facet
// mode the bar is 0.7 grey and the text (0, 0.5, 1).
struct Look {
    int facets = 0, lines = 0, bar = 0, text = 0;
};

Look lookOf(const Shot& shot) {
    Look look;
    for (uint32_t p : shot.pixels) {
        int r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
        look.facets += r > g && b > g;
        look.lines += r > g && g == b;
        look.bar += r == g && g == b && std::abs(r - 179) <= 1;
        look.text += r == 0 && std::abs(g - 128) <= 1 && b == 255;
    }
    return look;
}

class HeadviewBinary : public testing::Test {
  protected:
    void SetUp() override {
        display = XOpenDisplay(nullptr);
        // Xlib's default handler ends the process on any error, and TearDown would never stop
        // the viewer. A window that changes size between asking its size and reading its
        // pixels gives BadMatch: shot() then returns an empty shot and the caller tries again.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        ASSERT_NE(display, nullptr) << "no X display";
        char pattern[] = "/tmp/headview-run-XXXXXX";
        viewer.dir = mkdtemp(pattern);
    }
    void TearDown() override {
        stop();
        if (display) XCloseDisplay(display);
        std::filesystem::permissions(viewer.dir, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(viewer.dir);
    }

    void writeMesh(const std::string& text) {
        std::ofstream(viewer.dir + "/dataTest.dat", std::ios::binary) << text;
    }

    // Standard output is a pipe, as when a user pipes the viewer into another program.
    void start() {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        viewer.status = -1;
        viewer.output.clear();
        viewer.pid = fork();
        ASSERT_GE(viewer.pid, 0);
        if (viewer.pid == 0) {
            // The viewer ends with the test, however the test ends.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || chdir(viewer.dir.c_str()) != 0) _exit(127);
            FILE* err = freopen("stderr.txt", "w", stderr);
            if (!err || dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
            execl(HEADVIEW_BINARY, "headview", nullptr);
            _exit(127);
        }
        close(fds[1]);
        viewer.out = fds[0];
    }

    void stop() {
        if (viewer.pid > 0 && viewer.status < 0) {
            kill(viewer.pid, SIGKILL);
            waitpid(viewer.pid, nullptr, 0);
        }
        viewer.pid = -1;
        if (viewer.out >= 0) close(viewer.out);
        viewer.out = -1;
    }

    // Everything the viewer has written to standard output, waiting up to `limit` for more;
    // returns early once the pipe is closed or `until` has arrived.
    const std::string& output(std::chrono::milliseconds limit, const std::string& until = "") {
        auto end = std::chrono::steady_clock::now() + limit;
        while (viewer.out >= 0 && (until.empty() || viewer.output.find(until) == npos)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{viewer.out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
            char buffer[256];
            ssize_t n = read(viewer.out, buffer, sizeof buffer);
            if (n <= 0) {
                close(viewer.out);
                viewer.out = -1;
                break;
            }
            viewer.output.append(buffer, size_t(n));
        }
        return viewer.output;
    }
    static constexpr size_t npos = std::string::npos;

    // Waits up to `limit` for the process to end; true if it has.
    bool waitForExit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(viewer.pid, &viewer.status, WNOHANG) == viewer.pid) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string property(Window w, const char* name, const char* type) {
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string value;
        if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 4096, False,
                               XInternAtom(display, type, False), &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 8)
            value.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return value;
    }

    // The viewer's mapped top-level window, found by its title.
    Window waitForWindow() {
        for (int i = 0; i < 500; ++i) {
            Window root, parent, *children = nullptr;
            unsigned int n = 0;
            XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n);
            Window found = 0;
            for (unsigned int k = 0; k < n && !found; ++k) {
                XWindowAttributes a;
                if (XGetWindowAttributes(display, children[k], &a) && a.map_state == IsViewable &&
                    property(children[k], "WM_NAME", "STRING") == kTitleCp1252)
                    found = children[k];
            }
            if (children) XFree(children);
            if (found) return found;
            if (waitpid(viewer.pid, &viewer.status, WNOHANG) == viewer.pid) break;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    // What `window` shows now.
    Shot shot(Window window) {
        Shot s;
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, window, &a)) return s;
        XImage* image = XGetImage(display, window, 0, 0, unsigned(a.width), unsigned(a.height),
                                  AllPlanes, ZPixmap);
        if (!image) return s;
        s.width = a.width;
        s.height = a.height;
        s.pixels.reserve(size_t(a.width) * a.height);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                s.pixels.push_back(uint32_t(XGetPixel(image, x, y) & 0xffffff));
        XDestroyImage(image);
        return s;
    }

    Display* display = nullptr;
    Viewer viewer;
};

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
    EXPECT_EQ(property(w, "_NET_WM_NAME", "UTF8_STRING"), kTitleUtf8);

    // The lit triangle, the caption's bar and its text are drawn.
    Look look;
    for (int i = 0; i < 200 && look.facets == 0; ++i) {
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

    void press(KeySym key) {
        KeyCode code = XKeysymToKeycode(display, key);
        ASSERT_NE(code, 0) << "no key for " << XKeysymToString(key);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }

    Shot shot() { return HeadviewBinary::shot(window); }

    // Waits up to five seconds for what the window shows to satisfy `test`.
    bool waitForShot(const std::function<bool(const Shot&)>& test) {
        for (auto end = std::chrono::steady_clock::now() + 5s;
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

    // Two shots a little apart that agree: no frame is being drawn.
    Shot stillShot() {
        Shot last = shot();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            Shot next = shot();
            if (next == last) return next;
            last = next;
        }
        ADD_FAILURE() << "the window never stopped changing";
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
    std::this_thread::sleep_for(200ms);
    Shot first = shot();
    std::this_thread::sleep_for(200ms);
    Shot second = shot();
    EXPECT_NE(first, before);
    EXPECT_NE(second, first) << "the head does not turn between two reads";

    press(XK_F3);
    Shot stopped = stillShot();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shot(), stopped) << "the head still turns after the second F3";
    EXPECT_EQ(output(0ms), "");
}

TEST_F(HeadviewKeys, PageUpPrintsItsCodeAtOnce) {
    press(XK_Prior);
    EXPECT_EQ(output(5s, "\n"), "Teclaram: 104\n");
    // Still running: the line came through the pipe when it was written, not at exit.
    EXPECT_FALSE(waitForExit(0ms));
    press(XK_F12);
    EXPECT_EQ(output(5s, "12\n"), "Teclaram: 104\nTeclaram: 12\n");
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
    ASSERT_TRUE(waitForExit(5s)) << "still running after ESC";
    ASSERT_TRUE(WIFEXITED(viewer.status));
    EXPECT_EQ(WEXITSTATUS(viewer.status), 0);
    EXPECT_EQ(output(1s), "");
    EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), "");
}

struct BadFile {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string message;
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
    start();
    ASSERT_TRUE(waitForExit(10s)) << "still running";
    ASSERT_TRUE(WIFEXITED(viewer.status));
    EXPECT_EQ(WEXITSTATUS(viewer.status), 1);
    EXPECT_EQ(readFile(viewer.dir + "/stderr.txt"), GetParam().message + "\n");
    EXPECT_EQ(output(1s), "");
}

INSTANTIATE_TEST_SUITE_P(
    HeadviewBinary, RefusesBadFile,
    testing::Values(
        BadFile{"Missing", [](const std::string&) {},
                "dataTest.dat: cannot open: No such file or directory"},
        BadFile{
            "Directory",
            [](const std::string& d) { std::filesystem::create_directory(d + "/dataTest.dat"); },
            "dataTest.dat: cannot read: is a directory"},
        BadFile{"Fifo", [](const std::string& d) { mkfifo((d + "/dataTest.dat").c_str(), 0600); },
                "dataTest.dat: cannot read: not a regular file"},
        BadFile{"Empty", [](const std::string& d) { writeText(d, ""); },
                "dataTest.dat: the file is empty, expected the vertex count"},
        BadFile{"EndsEarly", [](const std::string& d) { writeText(d, "1\n0 0            "); },
                "dataTest.dat:2: vertex 1: expected a number, found the end of the file"},
        BadFile{"DecimalComma", [](const std::string& d) { writeText(d, "1\n0 1,5 0\n0"); },
                "dataTest.dat:2: vertex 1: expected a number, found \"1,5\""},
        BadFile{"NegativeCount", [](const std::string& d) { writeText(d, "-3 0"); },
                "dataTest.dat:1: vertex count: expected 0 or more, found \"-3\""},
        BadFile{"CountBeyond32Bits",
                [](const std::string& d) { writeText(d, "1 0 0 0 4294967296"); },
                "dataTest.dat:1: face count: expected at most 2147483647, found \"4294967296\""},
        BadFile{"CountLargerThanFile",
                [](const std::string& d) { writeText(d, "2000000000\n1 2 3 4 5 6 7"); },
                "dataTest.dat:1: vertex count: expected at most 2 (all that the 14 remaining bytes "
                "can hold), found 2000000000"},
        BadFile{
            "Overflow", [](const std::string& d) { writeText(d, "1\n1e39 0 0\n0"); },
            "dataTest.dat:2: vertex 1: expected a number within single precision, found \"1e39\""},
        BadFile{"NotFinite", [](const std::string& d) { writeText(d, "1\n0 inf 0\n0"); },
                "dataTest.dat:2: vertex 1: expected a number, found \"inf\""},
        BadFile{"IndexOutOfRange",
                [](const std::string& d) { writeText(d, "1\n0 0 0\n1\n1 1 2\n"); },
                "dataTest.dat:4: face 1: expected an index in 1..1, found \"2\""}),
    [](const testing::TestParamInfo<BadFile>& p) { return p.param.name; });

} // namespace
