// The real headview binary, started in a folder of its own under X and watched from outside:
// its window, its output and its exit status.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest, whose names X11's macros would otherwise replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HeadviewBinary : public testing::Test {
  protected:
    void SetUp() override {
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "no X display";
        char pattern[] = "/tmp/headview-run-XXXXXX";
        viewer.dir = mkdtemp(pattern);
    }
    void TearDown() override {
        if (viewer.pid > 0 && viewer.status < 0) {
            kill(viewer.pid, SIGKILL);
            waitpid(viewer.pid, nullptr, 0);
        }
        if (display) XCloseDisplay(display);
        std::filesystem::permissions(viewer.dir, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(viewer.dir);
    }

    void writeMesh(const std::string& text) {
        std::ofstream(viewer.dir + "/dataTest.dat", std::ios::binary) << text;
    }

    void start() {
        viewer.pid = fork();
        ASSERT_GE(viewer.pid, 0);
        if (viewer.pid == 0) {
            if (chdir(viewer.dir.c_str()) != 0) _exit(127);
            FILE* out = freopen("stdout.txt", "w", stdout);
            FILE* err = freopen("stderr.txt", "w", stderr);
            if (!out || !err) _exit(127);
            execl(HEADVIEW_BINARY, "headview", nullptr);
            _exit(127);
        }
    }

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

    // The triangle is drawn: some of the window is lit.
    int litPixels = 0;
    for (int i = 0; i < 200 && litPixels == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        XImage* image = XGetImage(display, w, 0, 0, 640, 480, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        for (int py = 0; py < 480; py += 2)
            for (int px = 0; px < 640; px += 2)
                litPixels += XGetPixel(image, px, py) != 0;
        XDestroyImage(image);
    }
    EXPECT_GT(litPixels, 100);
    EXPECT_EQ(readFile(viewer.dir + "/stdout.txt"), "");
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
        kill(viewer.pid, SIGKILL);
        waitpid(viewer.pid, nullptr, 0);
        viewer.pid = -1;
    }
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
    EXPECT_EQ(readFile(viewer.dir + "/stdout.txt"), "");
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
