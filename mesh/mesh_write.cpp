#include "mesh/mesh.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unistd.h>

namespace {

char* formatCount(size_t n, char* p) {
    p = std::to_chars(p, p + kMeshLineRoom, n).ptr;
    *p++ = '\n';
    return p;
}

} // namespace

MeshStatus checkMeshPoints(const MeshTables& t, const char* name) {
    for (size_t i = 0; i < t.pointCount; ++i) {
        const float* v = t.xyz + 3 * i;
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
            return {false, std::string(name) + ": vertex " + std::to_string(i + 1) +
                               " is not finite; nothing the viewer could read was written"};
    }
    return {};
}

char* formatMeshLines(const MeshTables& t, size_t first, size_t count, char* out) {
    char* p = out;
    const size_t end = first + count;
    size_t line = first;
    if (line == 0 && line < end) {
        p = formatCount(t.pointCount, p);
        ++line;
    }
    for (; line < end && line <= t.pointCount; ++line) {
        // x z y: depth before height. The shortest text that reads back to the same float.
        const float* v = t.xyz + 3 * (line - 1);
        p = std::to_chars(p, p + 16, v[0]).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 16, v[2]).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 16, v[1]).ptr;
        *p++ = '\n';
    }
    if (line == t.pointCount + 1 && line < end) {
        p = formatCount(t.triangleCount, p);
        ++line;
    }
    for (; line < end; ++line) {
        // Reversed: the viewer takes its facet normal from the third corner back to the first.
        const int32_t* c = t.corners + 3 * (line - t.pointCount - 2);
        p = std::to_chars(p, p + 12, c[2] + 1).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 12, c[1] + 1).ptr;
        *p++ = ' ';
        p = std::to_chars(p, p + 12, c[0] + 1).ptr;
        *p++ = '\n';
    }
    return p;
}

MeshStatus writeMeshText(int fd, const char* name, const char* begin, const char* end) {
    while (begin < end) {
        ssize_t n = ::write(fd, begin, size_t(end - begin));
        if (n > 0)
            begin += n;
        else if (n == 0 || errno != EINTR)
            return {false,
                    std::string(name) + ": cannot write: " + std::strerror(n == 0 ? EIO : errno)};
    }
    return {};
}

MeshStatus writeMesh(int fd, const char* name, const float* xyz, size_t pointCount,
                     const int32_t* corners, size_t triangleCount,
                     const std::function<void(double)>& progress) {
    const MeshTables t{xyz, pointCount, corners, triangleCount};
    MeshStatus status = checkMeshPoints(t, name);
    if (!status.ok) return status;
    std::vector<char> buffer(kMeshBlockLines * kMeshLineRoom);
    const size_t lines = meshLineCount(t);
    for (size_t first = 0; first < lines; first += kMeshBlockLines) {
        const size_t count = std::min(kMeshBlockLines, lines - first);
        const char* end = formatMeshLines(t, first, count, buffer.data());
        status = writeMeshText(fd, name, buffer.data(), end);
        if (!status.ok) return status;
        if (progress) progress(double(first + count) / double(lines));
    }
    return {};
}
