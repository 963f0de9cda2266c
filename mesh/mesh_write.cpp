#include "mesh/mesh.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unistd.h>

namespace {

// Numbers are formatted into a buffer this large and written in a few big calls.
constexpr size_t kWriteChunk = 1 << 20;
constexpr size_t kLongestLine = 3 * 16 + 4;

struct Writer {
    int fd;
    std::vector<char> buffer;
    size_t used = 0;
    int error = 0;

    void flush() {
        size_t done = 0;
        while (done < used && error == 0) {
            ssize_t n = ::write(fd, buffer.data() + done, used - done);
            if (n > 0)
                done += size_t(n);
            else if (n < 0 && errno != EINTR)
                error = errno;
            else if (n == 0)
                error = EIO;
        }
        used = 0;
    }
    char* room() {
        if (used + kLongestLine > buffer.size()) flush();
        return buffer.data() + used;
    }
    void wrote(char* end) { used = size_t(end - buffer.data()); }
};

} // namespace

MeshStatus writeMesh(int fd, const char* name, const float* xyz, size_t pointCount,
                     const int32_t* corners, size_t triangleCount,
                     const std::function<void(double)>& progress) {
    Writer w{fd, std::vector<char>(kWriteChunk)};
    const double total = double(pointCount + triangleCount) + 1;
    auto count = [&](size_t n) {
        char* p = w.room();
        p = std::to_chars(p, p + kLongestLine, n).ptr;
        *p++ = '\n';
        w.wrote(p);
    };
    count(pointCount);
    for (size_t i = 0; i < pointCount; ++i) {
        const float* v = xyz + 3 * i;
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
            return {false, std::string(name) + ": vertex " + std::to_string(i + 1) +
                               " is not finite; nothing the viewer could read was written"};
        // x z y: depth before height. The shortest text that reads back to the same float.
        char* p = w.room();
        p = std::to_chars(p, p + 16, v[0]).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 16, v[2]).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 16, v[1]).ptr;
        *p++ = '\n';
        w.wrote(p);
        if (progress && (i & 0xfffff) == 0) progress(double(i) / total);
    }
    count(triangleCount);
    for (size_t j = 0; j < triangleCount; ++j) {
        const int32_t* t = corners + 3 * j;
        // Reversed: the viewer takes its facet normal from the third corner back to the first.
        char* p = w.room();
        p = std::to_chars(p, p + 12, t[2] + 1).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 12, t[1] + 1).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 12, t[0] + 1).ptr;
        *p++ = '\n';
        w.wrote(p);
        if (progress && (j & 0xfffff) == 0) progress(double(pointCount + j) / total);
    }
    w.flush();
    if (w.error != 0)
        return {false, std::string(name) + ": cannot write: " + std::strerror(w.error)};
    if (progress) progress(1.0);
    return {};
}
