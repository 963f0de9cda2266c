// first_frame HEADVIEW FILE [RUNS]: starts the viewer on FILE, in a folder of its own, RUNS
// times (5 by default) and prints, for each run, the milliseconds from the start of the
// process to the first frame with the model in it, read back from the X server.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// The viewer's top-level window, once it is mapped: the only viewable child of the root.
Window viewerWindow(Display* display) {
    Window root, parent, *children = nullptr, found = 0;
    unsigned int n = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n);
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// A lit facet: red over green, with the ambient light's blue over green too.
bool showsModel(Display* display, Window window) {
    XImage* image = XGetImage(display, window, 0, 0, 640, 400, AllPlanes, ZPixmap);
    if (!image) return false;
    int lit = 0;
    for (int y = 0; y < 400 && lit < 100; y += 2)
        for (int x = 0; x < 640; x += 2) {
            unsigned long p = XGetPixel(image, x, y);
            int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
            lit += r > g && b > g;
        }
    XDestroyImage(image);
    return lit >= 100;
}

double oneRun(Display* display, const std::string& headview, const std::string& file) {
    char pattern[] = "/tmp/first_frame-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::filesystem::create_symlink(std::filesystem::absolute(file), dir + "/dataTest.dat");
    const Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(headview.c_str(), "headview", nullptr);
        _exit(127);
    }
    double ms = -1;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        Window w = viewerWindow(display);
        if (w && showsModel(display, w)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: first_frame HEADVIEW FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "first_frame: no X display\n");
        return 1;
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (int i = 0; i < runs; ++i) {
        // The viewer starts in another folder: both paths must hold from there.
        double ms = oneRun(display, std::filesystem::absolute(argv[1]), argv[2]);
        if (ms < 0) {
            std::fprintf(stderr, "first_frame: no frame with the model\n");
            return 1;
        }
        std::printf("%.1f\n", ms);
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
