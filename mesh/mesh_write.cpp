#include "mesh/mesh.h"
#include "base/worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace {

// The file is a run of lines: the vertex count, a line per point, the face count, a line per
// triangle. Each line takes at most kLineRoom bytes.
struct MeshTables {
    const float* xyz;
    size_t pointCount;
    const int32_t* corners;
    size_t triangleCount;
};
constexpr size_t kLineRoom = 3 * 16 + 4;
// Lines formatted at a time: at most 1.7 MB of text, written in one call.
constexpr size_t kBlockLines = size_t(1) << 15;

size_t lineCount(const MeshTables& t) {
    return t.pointCount + t.triangleCount + 2;
}

char* formatCount(size_t n, char* p) {
    p = std::to_chars(p, p + kLineRoom, n).ptr;
    *p++ = '\n';
    return p;
}

MeshStatus checkPoints(const MeshTables& t, const char* name) {
    for (size_t i = 0; i < t.pointCount; ++i) {
        const float* v = t.xyz + 3 * i;
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
            return {false, std::string(name) + ": vertex " + std::to_string(i + 1) +
                               " is not finite; nothing the viewer could read was written"};
    }
    return {};
}

// The text of recently formatted coordinates, by their bits. A scan's vertices lie on the
// edges of its voxel grid, so two of each vertex's three coordinates are those of a grid line,
// shared by thousands of vertices; their text is copied instead of formatted again. Each
// writing thread has its own. A slot holds one value: another value of the same hash replaces
// it.
struct TextCache {
    static constexpr int kBits = 12;
    struct Slot {
        uint32_t bits = 0;
        uint32_t length = 0; // 0: empty
        char text[16] = {};
    };
    std::vector<Slot> slots = std::vector<Slot>(size_t(1) << kBits);
};

// Writes the shortest text that reads back to `value` at `p`, which has room for 16 bytes.
char* formatCoordinate(float value, char* p, TextCache* cache) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    TextCache::Slot& slot = cache->slots[(bits * 0x9E3779B1u) >> (32 - TextCache::kBits)];
    if (slot.length != 0 && slot.bits == bits) {
        std::memcpy(p, slot.text, sizeof slot.text);
        return p + slot.length;
    }
    char* end = std::to_chars(p, p + 16, value).ptr;
    slot.bits = bits;
    slot.length = uint32_t(end - p);
    std::memcpy(slot.text, p, slot.length);
    return end;
}

// Two decimal digits at a time, for the vertex numbers.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[size_t(2 * i)] = char('0' + i / 10);
        pairs[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return pairs;
}();
constexpr uint32_t kPowersOfTen[10] = {1,      10,      100,      1000,      10000,
                                       100000, 1000000, 10000000, 100000000, 1000000000};

// The decimal digits of n at p, as std::to_chars writes them; returns their end. Ten million
// vertex numbers in a large file: its length from the bit length, not by dividing.
char* formatIndex(uint32_t n, char* p) {
    const int guess = (32 - __builtin_clz(n | 1)) * 1233 >> 12; // about log10(2) * bits
    char* end = p + guess + (n >= kPowersOfTen[guess]);
    char* q = end;
    for (; n >= 100; n /= 100) {
        q -= 2;
        std::memcpy(q, &kDigitPairs[2 * (n % 100)], 2);
    }
    if (n >= 10)
        std::memcpy(q - 2, &kDigitPairs[2 * n], 2);
    else
        q[-1] = char('0' + n);
    return end;
}

// Formats lines [first, first + count) into `out`, which has room for count * kLineRoom
// bytes, and returns the end of the text. The points must be finite.
char* formatLines(const MeshTables& t, size_t first, size_t count, char* out, TextCache* cache) {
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
        p = formatCoordinate(v[0], p, cache);
        *p++ = ' ';
        p = formatCoordinate(v[2], p, cache);
        *p++ = ' ';
        p = formatCoordinate(v[1], p, cache);
        *p++ = '\n';
    }
    if (line == t.pointCount + 1 && line < end) {
        p = formatCount(t.triangleCount, p);
        ++line;
    }
    for (; line < end; ++line) {
        // Reversed: the viewer takes its facet normal from the third corner back to the first.
        const int32_t* c = t.corners + 3 * (line - t.pointCount - 2);
        p = formatIndex(uint32_t(c[2]) + 1, p);
        *p++ = ' ';
        p = formatIndex(uint32_t(c[1]) + 1, p);
        *p++ = ' ';
        p = formatIndex(uint32_t(c[0]) + 1, p);
        *p++ = '\n';
    }
    return p;
}

// Writes [begin, end) to `fd` whole, through short and interrupted writes.
MeshStatus writeText(int fd, const char* name, const char* begin, const char* end) {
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

// Each thread takes the next block, formats it into its own buffer, and writes it when the
// blocks before it are written. Formatting the numbers is most of the work; writing is a copy.
struct BlockWriter {
    int fd;
    const char* name;
    MeshTables tables;
    const std::function<void(double)>& progress;
    size_t blocks;
    std::atomic<size_t> nextToFormat{0};
    std::mutex mutex{};
    std::condition_variable turn{};
    size_t nextToWrite = 0; // guarded by mutex, as are the two below
    bool failed = false;
    MeshStatus status{};

    void run() {
        std::vector<char> buffer(kBlockLines * kLineRoom);
        TextCache cache;
        const size_t lines = lineCount(tables);
        for (;;) {
            const size_t k = nextToFormat.fetch_add(1);
            if (k >= blocks) return;
            const size_t first = k * kBlockLines;
            const size_t count = std::min(kBlockLines, lines - first);
            const char* end = formatLines(tables, first, count, buffer.data(), &cache);
            std::unique_lock lock(mutex);
            turn.wait(lock, [&] { return nextToWrite == k || failed; });
            if (failed) return;
            // Only this thread's turn writes; the other formats meanwhile.
            lock.unlock();
            MeshStatus wrote = writeText(fd, name, buffer.data(), end);
            if (wrote.ok && progress) progress(double(first + count) / double(lines));
            lock.lock();
            if (!wrote.ok) {
                failed = true;
                status = wrote;
            }
            nextToWrite = k + 1;
            turn.notify_all();
        }
    }
};

} // namespace

MeshStatus writeMesh(int fd, const char* name, const float* xyz, size_t pointCount,
                     const int32_t* corners, size_t triangleCount,
                     const std::function<void(double)>& progress) {
    const MeshTables tables{
        .xyz = xyz, .pointCount = pointCount, .corners = corners, .triangleCount = triangleCount};
    MeshStatus finite = checkPoints(tables, name);
    if (!finite.ok) return finite;
    const size_t lines = lineCount(tables);
    BlockWriter writer{.fd = fd,
                       .name = name,
                       .tables = tables,
                       .progress = progress,
                       .blocks = (lines + kBlockLines - 1) / kBlockLines};
    {
        // Without a second thread, this one takes every block.
        Worker second(writer.blocks > 1 ? [&] { writer.run(); } : std::function<void()>());
        writer.run();
    }
    return writer.status;
}
