// Preloaded into the real viewer by the tests that need to know how many frames it has
// presented: every glutSwapBuffers() goes on to freeglut's, then writes the running count to
// the file named by HEADVIEW_FRAME_COUNT_FILE.

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" void glutSwapBuffers() {
    static auto next = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "glutSwapBuffers"));
    static int fd = [] {
        const char* path = std::getenv("HEADVIEW_FRAME_COUNT_FILE");
        return path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    }();
    static unsigned long frames = 0;
    if (next) next();
    ++frames;
    if (fd >= 0) {
        char text[32];
        int n = std::snprintf(text, sizeof text, "%020lu\n", frames);
        if (pwrite(fd, text, size_t(n), 0) != n) return;
    }
}
