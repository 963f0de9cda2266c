// The cap where the scan's field of view cuts the head: a layer of background around the
// volume, so that marching cubes closes the surface there.

#include "headmesh/surface/surface.h"
#include "mesh/huge_pages.h"
#include "mesh/worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// True when a voxel on one of the volume's six faces is inside at `iso`.
bool touchesBorder(const Volume& v, float iso) {
    auto inside = [&](int x, int y, int z) {
        const float value =
            voxelAt(v, (size_t(z) * size_t(v.ny) + size_t(y)) * size_t(v.nx) + size_t(x));
        return std::isfinite(value) && value > iso;
    };
    for (int z = 0; z < v.nz; ++z) {
        const bool face = z == 0 || z == v.nz - 1;
        for (int y = 0; y < v.ny; ++y) {
            if (face || y == 0 || y == v.ny - 1) {
                for (int x = 0; x < v.nx; ++x)
                    if (inside(x, y, z)) return true;
            } else if (inside(0, y, z) || inside(v.nx - 1, y, z)) {
                return true;
            }
        }
    }
    return false;
}

// Moves the nx * ny * nz values of *table into the middle of a table one voxel larger on
// every side, whose border is `background`. Within the same memory when the table has the
// room (the readers reserve it), since the volume is large: each row moves to a place at or
// beyond its own, so moving the last row first never overwrites one still to move.
//
// A large table's rows are moved by two threads, the upper half on the second. The lower
// half's last rows would land on upper rows not yet moved: those are set aside first and put
// in place when both halves are done.
template <typename T> void padInPlace(std::vector<T>* table, int nx, int ny, int nz, T background) {
    const size_t px = size_t(nx) + 2, py = size_t(ny) + 2, pz = size_t(nz) + 2;
    const size_t rows = size_t(ny) * size_t(nz), width = size_t(nx);
    table->resize(px * py * pz);
    T* to = table->data();
    auto place = [&](size_t r) { // where row r goes: row y + 1 of plane z + 1, from x = 1
        return to + ((r / size_t(ny) + 1) * py + r % size_t(ny) + 1) * px + 1;
    };
    auto move = [&](size_t from, size_t end) {
        for (size_t r = end; r-- > from;)
            std::memmove(place(r), to + r * width, width * sizeof(T));
    };
    size_t half = rows / 2, deferred = half;
    while (deferred > 0 && place(deferred - 1) + width > to + half * width)
        --deferred;
    // Worth a thread, and the rows set aside few beside the half they come from.
    if (rows * width < (size_t(1) << 22) || 8 * (half - deferred) > half) {
        move(0, rows);
    } else {
        const std::vector<T> aside(to + deferred * width, to + half * width);
        {
            Worker second([&] { move(half, rows); });
            move(0, deferred);
            if (!second.started()) move(half, rows);
        }
        for (size_t r = deferred; r < half; ++r)
            std::memcpy(place(r), &aside[(r - deferred) * width], width * sizeof(T));
    }
    std::fill_n(to, px * py, background);
    for (size_t z = 1; z + 1 < pz; ++z) {
        T* plane = to + z * px * py;
        std::fill_n(plane, px, background);
        for (size_t y = 1; y + 1 < py; ++y)
            plane[y * px] = plane[y * px + px - 1] = background;
        std::fill_n(plane + (py - 1) * px, px, background);
    }
    std::fill_n(to + (pz - 1) * px * py, px * py, background);
}

// The least (or the greatest) of [begin, end), in a loop the compiler vectorises.
template <bool kLeast> int16_t extreme(const int16_t* begin, const int16_t* end) {
    int16_t e = *begin;
    for (const int16_t* p = begin; p < end; ++p) {
        const int16_t x = *p; // by value: a min of references is a branch
        e = kLeast ? std::min(e, x) : std::max(e, x);
    }
    return e;
}

// The least (or, `least` false, the greatest) of the samples, each half on a thread.
int16_t extremeSample(const std::vector<int16_t>& samples, bool least) {
    const int16_t* data = samples.data();
    int16_t found[2] = {data[0], data[0]};
    inTwoHalves(samples.size(), size_t(1) << 22, [&](size_t first, size_t last, int h) {
        found[h] = least ? extreme<true>(data + first, data + last)
                         : extreme<false>(data + first, data + last);
    });
    return least ? std::min(found[0], found[1]) : std::max(found[0], found[1]);
}

} // namespace

bool closeAtBorder(Volume* v, float iso, float lowest) {
    if (storedVoxels(*v) == 0 || !touchesBorder(*v, iso)) return false;
    const size_t n = storedVoxels(*v);
    if (!v->samples.empty()) {
        // The stored sample that gives the lowest value, when that is outside.
        const int16_t background = extremeSample(v->samples, v->scale >= 0);
        if (float(background * v->scale + v->offset) < iso) {
            padInPlace(&v->samples, v->nx, v->ny, v->nz, background);
        } else {
            // No stored value is outside; floats can say so.
            reserveInHugePages(&v->values, roomWithBorder(v->nx, v->ny, v->nz));
            v->values.resize(n);
            for (size_t i = 0; i < n; ++i)
                v->values[i] = voxelAt(*v, i);
            v->samples = {};
        }
    }
    if (v->samples.empty())
        padInPlace(&v->values, v->nx, v->ny, v->nz,
                   lowest < iso ? lowest : std::numeric_limits<float>::quiet_NaN());
    // Voxel (0, 0, 0) is now one step back along every axis.
    if (v->sliceOrigins.empty()) {
        for (int c = 0; c < 3; ++c)
            v->origin[c] -= v->axes[0][c] + v->axes[1][c] + v->axes[2][c];
    } else {
        auto& s = v->sliceOrigins;
        const size_t last = s.size() - 1;
        std::array<double, 3> before, after;
        for (int c = 0; c < 3; ++c) {
            before[c] = 2 * s[0][c] - s[std::min<size_t>(1, last)][c];
            after[c] = 2 * s[last][c] - s[last > 0 ? last - 1 : 0][c];
        }
        s.insert(s.begin(), before);
        s.push_back(after);
        for (auto& o : s)
            for (int c = 0; c < 3; ++c)
                o[c] -= v->axes[0][c] + v->axes[1][c];
        for (int c = 0; c < 3; ++c)
            v->origin[c] = s[0][c];
    }
    v->nx += 2, v->ny += 2, v->nz += 2;
    return true;
}
