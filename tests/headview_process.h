// The real headview binary, started in a folder of its own under X and watched from outside:
// its window, its output and its exit status. Shared by the tests of the binary.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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

using namespace std::chrono_literals;

// How long a test waits for what must happen (a window, a frame, a line, an exit). Far beyond
// the slowest run seen, a sanitizer build on a loaded two-core machine; a passing test never
// waits it out, so it costs nothing but the wait of a failing one.
inline constexpr std::chrono::milliseconds kPatience = 60s;

// The title as the viewer holds it, Windows-1252, and as UTF-8.
inline const std::string kTitleCp1252 = "mrq2718 Computa\xe7\xe3o Gr\xe1"
                                        "fica TOLV - Rota\xe7\xe3o de Objetos "
                                        "Facetados e Modelos de Arame";
inline const std::string kTitleUtf8 = "mrq2718 Computa\xc3\xa7\xc3\xa3o Gr\xc3\xa1"
                                      "fica TOLV - Rota\xc3\xa7\xc3\xa3o de "
                                      "Objetos Facetados e Modelos de Arame";

struct Viewer {
    std::string dir;
    pid_t pid = -1;
    int status = -1; // set once the process has ended
    int out = -1;    // the read end of the pipe that is its standard output
    std::string output;
};

inline std::string readFile(const std::string& path) {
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
// with green and blue equal (zero, or the specular white a facet frame left behind) and well
// below red: a facet's specular highlight saturates to nearly white, (255, 254, 254). In facet
// mode the bar is 0.7 grey and the text (0, 0.5, 1).
struct Look {
    int facets = 0, lines = 0, bar = 0, text = 0;
};

inline Look lookOf(const Shot& shot) {
    Look look;
    for (uint32_t p : shot.pixels) {
        int r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
        look.facets += r > g && b > g;
        look.lines += r > g + 16 && g == b;
        look.bar += r == g && g == b && std::abs(r - 179) <= 1;
        look.text += r == 0 && std::abs(g - 128) <= 1 && b == 255;
    }
    return look;
}

// How HeadviewBinary::start() runs the viewer besides its defaults.
struct Launch {
    std::vector<std::string> prefix = {}; // a command that runs the viewer, such as valgrind
    std::vector<std::string> env = {};    // "NAME=value" sets, "NAME" alone unsets
    bool asNobody = false;                // drop root's rights, so that file modes count
};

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
    void start(const Launch& how = Launch()) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::vector<std::string> args = how.prefix;
        args.push_back(HEADVIEW_BINARY);
        if (how.asNobody) {
            // nobody may not be able to reach the build folder (a clone in /root, say); a copy
            // in the viewer's own folder is the same program.
            std::filesystem::copy_file(HEADVIEW_BINARY, viewer.dir + "/headview",
                                       std::filesystem::copy_options::overwrite_existing);
            args.back() = viewer.dir + "/headview";
        }
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (how.asNobody) std::filesystem::permissions(viewer.dir, std::filesystem::perms::all);
        viewer.status = -1;
        viewer.output.clear();
        viewer.pid = fork();
        ASSERT_GE(viewer.pid, 0);
        if (viewer.pid == 0) {
            // The viewer ends with the test, however the test ends.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || chdir(viewer.dir.c_str()) != 0) _exit(127);
            FILE* err = freopen("stderr.txt", "w", stderr);
            if (!err || dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
            for (const std::string& e : how.env) {
                size_t equals = e.find('=');
                if (equals == std::string::npos)
                    unsetenv(e.c_str());
                else
                    setenv(e.substr(0, equals).c_str(), e.c_str() + equals + 1, 1);
            }
            if (how.asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(127);
            execv(argv[0], argv.data());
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

    // The viewer's mapped top-level window, found by its title; 0 if the viewer ends first or
    // none is shown within `limit`.
    Window waitForWindow(std::chrono::milliseconds limit = kPatience) {
        for (auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end;) {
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

    // A real key press and release, through XTEST, to the window that has the focus.
    void press(KeySym key) {
        KeyCode code = XKeysymToKeycode(display, key);
        ASSERT_NE(code, 0) << "no key for " << XKeysymToString(key);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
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
