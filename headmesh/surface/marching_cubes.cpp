// Marching cubes on a scalar volume, with a closed, consistently wound result.

#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "base/huge_pages.h"
#include "base/worker.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>

namespace {

// Corner c of a cube sits at offset (c & 1, c >> 1 & 1, c >> 2 & 1) from the cube's origin.
// Each face lists its corners counter-clockwise as seen from outside the cube.
constexpr int kFaceCorners[6][4] = {
    {0, 4, 6, 2}, {1, 3, 7, 5}, // x = 0, x = 1
    {0, 1, 5, 4}, {2, 6, 7, 3}, // y = 0, y = 1
    {0, 2, 3, 1}, {4, 5, 7, 6}, // z = 0, z = 1
};

// Cube edges are numbered by the corner pair; -1 marks pairs that are not edges.
struct EdgeTable {
    int id[8][8];
    int lowCorner[12];
    int axis[12];
    int faces[12]; // bit f set when the edge borders face f
    // Bit a set when the edge lies on the cube's lower face across axis a: the cube before it
    // along that axis shares the edge.
    int sharedBefore[12];
};

constexpr EdgeTable makeEdgeTable() {
    EdgeTable t{};
    for (auto& row : t.id)
        for (int& e : row)
            e = -1;
    int n = 0;
    for (int c = 0; c < 8; ++c) {
        for (int a = 0; a < 3; ++a) {
            if (c & (1 << a)) continue;
            int d = c | (1 << a);
            t.id[c][d] = t.id[d][c] = n;
            t.lowCorner[n] = c;
            t.axis[n] = a;
            for (int b = 0; b < 3; ++b)
                if (b != a && !(c & (1 << b))) t.sharedBefore[n] |= 1 << b;
            ++n;
        }
    }
    for (int f = 0; f < 6; ++f)
        for (int i = 0; i < 4; ++i)
            t.faces[t.id[kFaceCorners[f][i]][kFaceCorners[f][(i + 1) % 4]]] |= 1 << f;
    return t;
}

constexpr EdgeTable kEdges = makeEdgeTable();

// Bits 0-3 (y, z offsets 00, 10, 01, 11) of a column of the grid, moved to the corners they
// are at x offset 0: corners 0, 2, 4 and 6.
constexpr auto kSpread = [] {
    std::array<uint8_t, 16> t{};
    for (int q = 0; q < 16; ++q)
        t[q] = uint8_t((q & 1) | (q >> 1 & 1) << 2 | (q >> 2 & 1) << 4 | (q >> 3 & 1) << 6);
    return t;
}();

// Vertex numbers of the edge crossings, by the edge's lower grid point: x and y edges in two
// planes of z, z edges in the one layer of cubes being marched. Every cube that shares a
// crossing edge is marched, as the edge's two ends differ; the first of them in marching order
// makes the vertex and the others read its slot. Which cube is first follows from where the
// edge lies on it, so slots are reused from layer to layer without clearing.
struct EdgeCache {
    int nx, ny;
    std::vector<int32_t> planeEdges[2] = {}; // [z & 1][(y * nx + x) * 2 + axis]
    std::vector<int32_t> layerEdges{};       // [y * nx + x]
};

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Which grid points are inside: finite values above the iso-value. For 16-bit samples the
// value rises or falls with the sample, so the inside is one range of samples, found once.
struct Threshold {
    float iso;
    bool sampleRange = false;
    int32_t lowest = 1, highest = 0; // the inside samples; empty when lowest > highest
};

Threshold makeThreshold(const Volume& volume, float iso) {
    Threshold t{iso};
    if (!hasSamples(volume)) return t;
    auto inside = [&](int32_t sample) {
        const float value = float(sample * volume.scale + volume.offset);
        return value > iso && value < kInfinity;
    };
    int32_t first = INT16_MAX + 1, last = INT16_MIN - 1, count = 0;
    for (int32_t sample = INT16_MIN; sample <= INT16_MAX; ++sample)
        if (inside(sample)) {
            first = std::min(first, sample);
            last = sample;
            ++count;
        }
    // Always one range, as the value is monotonic in the sample; checked all the same.
    if (count == 0 || count == last - first + 1) {
        t.sampleRange = true;
        t.lowest = first;
        t.highest = last;
    }
    return t;
}

// Whether a stored value, or a stored sample, is inside.
bool insideStored(const Volume&, const Threshold& t, float value) {
    return value > t.iso && value < kInfinity;
}

bool insideStored(const Volume& volume, const Threshold& t, int16_t sample) {
    if (t.sampleRange) return sample >= t.lowest && sample <= t.highest;
    return insideStored(volume, t, float(sample * volume.scale + volume.offset));
}

// Whether voxel (x, y, z) of the volume, its border included, is inside.
bool insideAt(const Volume& volume, VolumePlanes* planes, const Threshold& t, int x, int y, int z) {
    if (onBorder(volume, x, y, z)) return insideStored(volume, t, volume.borderValue);
    const int b = volume.border;
    const size_t i = size_t(y - b) * size_t(volume.nx - 2 * b) + size_t(x - b);
    if (!hasSamples(volume)) return insideStored(volume, t, planes->values(z - b)[i]);
    return insideStored(volume, t, planes->samples(z - b)[i]);
}

// The grid that is marched: every step[a]-th voxel along axis a, and the last voxel always,
// so that a coarser grid spans the same box and its cap along the border stays closed.
struct Grid {
    int n[3];    // grid points along each axis
    int step[3]; // voxels from one grid point to the next (the last step may be shorter)
    int last[3]; // the volume's last voxel along each axis

    int voxel(int axis, int i) const { return std::min(i * step[axis], last[axis]); }
};

Grid gridOf(const Volume& volume, const ExtractionSteps& steps) {
    Grid g{};
    const int n[3] = {volume.nx, volume.ny, volume.nz};
    for (int a = 0; a < 3; ++a) {
        g.step[a] = std::max(1, steps[a]);
        g.last[a] = n[a] - 1;
        g.n[a] = (n[a] - 1 + g.step[a] - 1) / g.step[a] + 1;
    }
    return g;
}

// Whether each of `n` stored voxels from `row` is inside, into out[0, n): in loops the compiler
// vectorises.
void classifyRow(const Volume& volume, const Threshold& t, const int16_t* row, size_t n,
                 uint8_t* out) {
    if (t.sampleRange) {
        for (size_t i = 0; i < n; ++i)
            out[i] = row[i] >= t.lowest && row[i] <= t.highest;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const float value = float(row[i] * volume.scale + volume.offset);
        out[i] = value > t.iso && value < kInfinity;
    }
}

void classifyRow(const Volume&, const Threshold& t, const float* row, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i)
        out[i] = row[i] > t.iso && row[i] < kInfinity;
}

// Whether each point of grid plane z is inside, into out[y * grid.n[0] + x]. The border, when
// there is one, is outside: closeAtBorder chooses its value so.
void classify(const Volume& volume, VolumePlanes* planes, const Grid& grid, const Threshold& t,
              int gz, uint8_t* out) {
    const int z = grid.voxel(2, gz);
    const int b = volume.border;
    const size_t nx = size_t(volume.nx), ny = size_t(volume.ny), width = nx - 2 * size_t(b);
    const size_t gx = size_t(grid.n[0]), gy = size_t(grid.n[1]);
    const uint8_t outside = insideStored(volume, t, volume.borderValue);
    if (b > 0 && (z == 0 || z == volume.nz - 1)) {
        std::memset(out, outside, gx * gy);
        return;
    }
    if (grid.step[0] > 1 || grid.step[1] > 1) {
        // Every step-th voxel of every step-th row, each row found once.
        auto points = [&](const auto* plane) {
            for (size_t y = 0; y < gy; ++y, out += gx) {
                const int vy = grid.voxel(1, int(y));
                if (b > 0 && (vy == 0 || vy == volume.ny - 1)) {
                    std::memset(out, outside, gx);
                    continue;
                }
                const auto* row = plane + size_t(vy - b) * width;
                for (size_t x = 0; x < gx; ++x) {
                    const int vx = grid.voxel(0, int(x));
                    out[x] = b > 0 && (vx == 0 || vx == volume.nx - 1)
                                 ? outside
                                 : insideStored(volume, t, row[vx - b]);
                }
            }
        };
        if (hasSamples(volume))
            points(planes->samples(z - b));
        else
            points(planes->values(z - b));
        return;
    }
    auto rows = [&](const auto* plane) {
        for (size_t y = 0; y < ny; ++y) {
            uint8_t* row = out + y * nx;
            if (b > 0 && (y == 0 || y == ny - 1)) {
                std::memset(row, outside, nx);
                continue;
            }
            if (b > 0) row[0] = row[nx - 1] = outside;
            classifyRow(volume, t, plane + (y - size_t(b)) * width, width, row + b);
        }
    };
    if (hasSamples(volume))
        rows(planes->samples(z - b));
    else
        rows(planes->values(z - b));
}

// Where a marcher puts what it makes: its stretch of the mesh's table, sized before marching,
// and past the stretch's end a table of its own, used only when the sizing fell short.
template <typename T> struct Room {
    T* at = nullptr;
    size_t length = 0;
    size_t count = 0; // entries made
    std::vector<T> more{};

    void push(const T& entry) {
        if (count < length)
            at[count] = entry;
        else
            more.push_back(entry);
        ++count;
    }
    const T& operator[](size_t i) const { return i < length ? at[i] : more[i - length]; }
};

struct Marcher {
    const Volume* volume;
    VolumePlanes* planes; // this thread's
    const Grid* grid;
    float iso;
    EdgeCache cache;
    Room<std::array<float, 3>> points{};
    Room<std::array<int32_t, 3>> triangles{};
    // The slab's first plane. A slab that starts above plane 0 shares it with the slab below:
    // the crossings made there, as (vertex, cache slot), so that the two can be joined.
    int seamPlane = 0;
    std::vector<std::pair<int32_t, size_t>> seam{};
    const Threshold* threshold = nullptr;
    bool leftHanded = false; // the triangles are wound the other way
};

// The vertex of cube (x, y, z)'s crossing on `edge`. Bit a of `first` is set when the cube is
// the first of the slab along axis a: no cube before it shares its edges on that side.
int32_t crossingVertex(Marcher* m, int x, int y, int z, int edge, int first) {
    const int c = kEdges.lowCorner[edge];
    const int axis = kEdges.axis[edge];
    const int x0 = x + (c & 1), y0 = y + (c >> 1 & 1), z0 = z + (c >> 2);
    const size_t cell = size_t(y0) * size_t(m->cache.nx) + size_t(x0);
    int32_t* slot =
        axis == 2 ? &m->cache.layerEdges[cell] : &m->cache.planeEdges[z0 & 1][cell * 2 + axis];
    // A cube marched before this one made it.
    if ((kEdges.sharedBefore[edge] & ~first) != 0) return *slot;
    const Volume& v = *m->volume;
    const Grid& g = *m->grid;
    // On a coarser grid the edge spans several voxels: the crossing is where the voxels along
    // it first change sides, placed as marching cubes on every voxel would place it.
    int from[3] = {g.voxel(0, x0), g.voxel(1, y0), g.voxel(2, z0)};
    const int to = g.voxel(axis, (axis == 0 ? x0 : axis == 1 ? y0 : z0) + 1);
    auto inside = [&](const int* p) {
        return insideAt(v, m->planes, *m->threshold, p[0], p[1], p[2]);
    };
    if (to - from[axis] > 1) {
        const bool start = inside(from);
        for (int next[3] = {from[0], from[1], from[2]}; from[axis] + 1 < to; ++from[axis]) {
            ++next[axis];
            if (inside(next) != start) break;
        }
    }
    const int beyond[3] = {from[0] + (axis == 0), from[1] + (axis == 1), from[2] + (axis == 2)};
    const double a = valueAt(v, m->planes, from[0], from[1], from[2]),
                 b = valueAt(v, m->planes, beyond[0], beyond[1], beyond[2]);
    // A value that is not finite counts as outside; the crossing then sits half way.
    const double t = std::isfinite(a) && std::isfinite(b) ? (double(m->iso) - a) / (b - a) : 0.5;
    double index[3] = {double(from[0]), double(from[1]), double(from[2])};
    index[axis] += t;
    double at3[3];
    voxelToPatient(v, index, at3);
    const std::array<float, 3> point = {float(at3[0]), float(at3[1]), float(at3[2])};
    *slot = int32_t(m->points.count);
    m->points.push(point);
    if (axis != 2 && z0 == m->seamPlane && z0 > 0) m->seam.push_back({*slot, cell * 2 + axis});
    return *slot;
}

// A fan from one corner of the loop, chosen so that no diagonal joins two crossings on the
// same cube face: the neighbouring cube may join those two as well, and the edge would then
// belong to four triangles. When every corner has such a diagonal, the fan starts from a new
// vertex at the loop's centroid instead.
// The corner the fan starts from, or -1 when the centroid is needed. Depends on the edges only.
int fanStart(const int* edges, int length) {
    for (int s = 0; s < length; ++s) {
        bool clean = true;
        for (int j = 2; j + 1 < length && clean; ++j)
            clean = (kEdges.faces[edges[s]] & kEdges.faces[edges[(s + j) % length]]) == 0;
        if (clean) return s;
    }
    return -1;
}

void triangulateLoop(Marcher* m, const int32_t* loop, int length, int start) {
    auto& tris = m->triangles;
    // Counter-clockwise in index space is clockwise in a left-handed frame of axes.
    const bool flip = m->leftHanded;
    auto emit = [&](int32_t a, int32_t b, int32_t c) {
        tris.push(flip ? std::array<int32_t, 3>{a, c, b} : std::array<int32_t, 3>{a, b, c});
    };
    if (start >= 0) {
        for (int i = 1; i + 1 < length; ++i)
            emit(loop[start], loop[(start + i) % length], loop[(start + i + 1) % length]);
        return;
    }
    std::array<float, 3> centroid{0, 0, 0};
    for (int i = 0; i < length; ++i)
        for (int k = 0; k < 3; ++k)
            centroid[k] += m->points[size_t(loop[i])][k] / float(length);
    int32_t c = int32_t(m->points.count);
    m->points.push(centroid);
    for (int i = 0; i < length; ++i)
        emit(c, loop[i], loop[(i + 1) % length]);
}

// Links each crossing edge of the cube to the next one along its loop: next[e] is the edge
// where the loop goes after edge e, or -1. Returns true when a face had two diagonal corners
// inside, so that the loops depended on the values and not only on which corners are inside.
bool linkCrossings(const bool inside[8], const float value[8], float iso, int next[12]) {
    // On each face, walking counter-clockwise from outside, a crossing either enters the
    // inside region or leaves it. Every segment runs from an entering crossing to a leaving
    // one, which keeps the inside on the same side of all segments and so winds every
    // triangle the same way. Each cube edge borders two faces, so the segments close into
    // loops.
    bool ambiguous = false;
    std::fill(next, next + 12, -1);
    for (const auto& face : kFaceCorners) {
        int entering[2], leaving[2], order[4], n = 0, nIn = 0, nOut = 0;
        for (int i = 0; i < 4; ++i) {
            int a = face[i], b = face[(i + 1) % 4];
            if (inside[a] == inside[b]) continue;
            int e = kEdges.id[a][b];
            order[n++] = e;
            if (inside[b])
                entering[nIn++] = e;
            else
                leaving[nOut++] = e;
        }
        if (n == 2) {
            next[entering[0]] = leaving[0];
        } else if (n == 4) {
            ambiguous = true;
            // Two diagonal corners inside: the bilinear interpolant's saddle decides whether
            // the inside corners are joined across the face or cut off one by one. Both cubes
            // that share the face decide the same way, from the same four values.
            double a0 = value[face[0]], a1 = value[face[1]], a2 = value[face[2]],
                   a3 = value[face[3]];
            double saddle = (a0 * a2 - a1 * a3) / (a0 + a2 - a1 - a3);
            bool joined = saddle > iso;
            // order[] alternates entering and leaving crossings in walking order; joined, a
            // segment cuts off an outside corner and so runs back to the previous crossing.
            for (int i = 0; i < 4; ++i) {
                int e = order[i];
                bool isEntering = e == entering[0] || e == entering[1];
                if (!isEntering) continue;
                int target = joined ? order[(i + 3) % 4] : order[(i + 1) % 4];
                next[e] = target;
            }
        }
    }
    return ambiguous;
}

// The loops of a cube, each a run of crossing edges, in the order marching visits them, with
// the corner each loop's fan starts from. Filled by loopsFrom(), so left uninitialised here.
struct CubeLoops {
    bool ambiguous;
    int count;
    int length[6];
    int start[6];
    int edges[12];
};

CubeLoops loopsFrom(const int next[12]) {
    CubeLoops loops;
    loops.ambiguous = false;
    loops.count = 0;
    bool used[12] = {};
    int at = 0;
    for (int start = 0; start < 12; ++start) {
        if (next[start] < 0 || used[start]) continue;
        int length = 0;
        for (int e = start; !used[e]; e = next[e]) {
            used[e] = true;
            loops.edges[at + length++] = e;
        }
        loops.start[loops.count] = fanStart(loops.edges + at, length);
        loops.length[loops.count++] = length;
        at += length;
    }
    return loops;
}

// Loops by which corners are inside (bit c for corner c), worked out once. Where no face is
// ambiguous they follow from the corners alone; the others are worked out cube by cube.
const std::array<CubeLoops, 256>& loopTable() {
    static const std::array<CubeLoops, 256> table = [] {
        std::array<CubeLoops, 256> t{};
        for (int mask = 0; mask < 256; ++mask) {
            bool inside[8];
            float value[8];
            for (int c = 0; c < 8; ++c) {
                inside[c] = mask >> c & 1;
                value[c] = inside[c] ? 1.0f : -1.0f;
            }
            int next[12];
            bool ambiguous = linkCrossings(inside, value, 0, next);
            t[mask] = loopsFrom(next);
            t[mask].ambiguous = ambiguous;
        }
        return t;
    }();
    return table;
}

void marchCube(Marcher* m, int x, int y, int z, int mask) {
    const int first = (x == 0) | (y == 0) << 1 | (z == m->seamPlane) << 2;
    const CubeLoops* loops = &loopTable()[mask];
    CubeLoops resolved;
    if (loops->ambiguous) {
        const Volume& v = *m->volume;
        const Grid& g = *m->grid;
        bool inside[8];
        float value[8];
        for (int c = 0; c < 8; ++c) {
            value[c] = valueAt(v, m->planes, g.voxel(0, x + (c & 1)), g.voxel(1, y + (c >> 1 & 1)),
                               g.voxel(2, z + (c >> 2 & 1)));
            // Outside, as the classification has it, and finite for the saddle's arithmetic.
            if (!std::isfinite(value[c])) value[c] = -std::numeric_limits<float>::max();
            inside[c] = mask >> c & 1;
        }
        int next[12];
        linkCrossings(inside, value, m->iso, next);
        resolved = loopsFrom(next);
        loops = &resolved;
    }
    const int* edges = loops->edges;
    for (int l = 0; l < loops->count; ++l) {
        const int length = loops->length[l];
        int32_t loop[12];
        for (int i = 0; i < length; ++i)
            loop[i] = crossingVertex(m, x, y, z, edges[i], first);
        triangulateLoop(m, loop, length, loops->start[l]);
        edges += length;
    }
}

// Asks for the cache slots that cube (x, y) of layer z will look up: its x and y edges in the
// planes below and above, and its z edges, in its two rows.
void prefetchSlots(const EdgeCache& cache, size_t x, size_t y, int z) {
    const size_t low = y * size_t(cache.nx) + x, high = low + size_t(cache.nx);
    for (const size_t cell : {low, high}) {
        __builtin_prefetch(&cache.planeEdges[z & 1][cell * 2]);
        __builtin_prefetch(&cache.planeEdges[(z + 1) & 1][cell * 2], 1);
        __builtin_prefetch(&cache.layerEdges[cell], 1);
    }
}

// The cubes of row y of layer z that the surface crosses, as (x, mask), from the row's columns
// (`c`, bits 0-3 as marchLayers sets them); the cache slots that each will look up are
// fetched meanwhile.
void findCrossedCubes(const Marcher& m, const uint8_t* c, size_t nx, int y, int z,
                      std::vector<std::pair<int, int>>* found) {
    found->clear();
    for (size_t x = 0; x + 1 < nx;) {
        // Most cubes lie wholly outside or wholly inside: eight at a time.
        if (x + 9 <= nx) {
            uint64_t left, right;
            std::memcpy(&left, c + x, 8);
            std::memcpy(&right, c + x + 1, 8);
            constexpr uint64_t kAllInside = 0x0f0f0f0f0f0f0f0full;
            if (left == right && (left == 0 || left == kAllInside)) {
                x += 8;
                continue;
            }
        }
        int mask = kSpread[c[x]] | kSpread[c[x + 1]] << 1;
        if (mask != 0 && mask != 255) {
            found->push_back({int(x), mask});
            prefetchSlots(m.cache, x, size_t(y), z);
        }
        ++x;
    }
}

// Marches the layers of cubes zBegin .. zEnd - 1 into m's room, counting each finished layer in
// `layersDone` and calling `afterLayer`, when there is one, after each.
void marchLayers(Marcher* m, int zBegin, int zEnd, std::atomic<int>* layersDone,
                 const std::function<void()>& afterLayer) {
    const Volume& volume = *m->volume;
    const Grid& grid = *m->grid;
    const size_t nx = size_t(grid.n[0]), plane = nx * size_t(grid.n[1]);
    fillInHugePages(&m->cache.planeEdges[0], plane * 2, -1);
    fillInHugePages(&m->cache.planeEdges[1], plane * 2, -1);
    fillInHugePages(&m->cache.layerEdges, plane, -1);
    m->seamPlane = zBegin;
    // Which grid points are inside, for the two planes of the layer being marched.
    std::vector<uint8_t> insideBelow(plane), insideAbove(plane), column(nx);
    // The cubes of a row that the surface crosses, as (x, mask), found one row ahead of the
    // marching: the cache slots they will look up are fetched meanwhile. Those slots are
    // scattered over tables larger than the core's own cache, and waiting for each one in
    // turn was a third of the marching's time.
    std::vector<std::pair<int, int>> crossed[2];
    classify(volume, m->planes, grid, *m->threshold, zBegin, insideAbove.data());
    for (int z = zBegin; z < zEnd; ++z) {
        insideBelow.swap(insideAbove);
        classify(volume, m->planes, grid, *m->threshold, z + 1, insideAbove.data());
        // Plane z + 1 takes the slots of plane z - 1, which no cube needs any more.
        for (int y = 0; y + 1 < grid.n[1]; ++y) {
            // Bits 0-3 of column[x]: whether (x, y, z), (x, y + 1, z), (x, y, z + 1) and
            // (x, y + 1, z + 1) are inside. A cube's mask is its two columns interleaved.
            const uint8_t* b0 = &insideBelow[y * nx];
            const uint8_t* a0 = &insideAbove[y * nx];
            uint8_t* c = column.data();
            for (size_t x = 0; x < nx; ++x)
                c[x] = uint8_t(b0[x] | b0[x + nx] << 1 | a0[x] << 2 | a0[x + nx] << 3);
            findCrossedCubes(*m, c, nx, y, z, &crossed[y & 1]);
            if (y > 0)
                for (const auto& [x, mask] : crossed[(y - 1) & 1])
                    marchCube(m, x, y - 1, z, mask);
        }
        if (grid.n[1] >= 2)
            for (const auto& [x, mask] : crossed[(grid.n[1] - 2) & 1])
                marchCube(m, x, grid.n[1] - 2, z, mask);
        layersDone->fetch_add(1, std::memory_order_relaxed);
        if (afterLayer) afterLayer();
    }
}

// Gives the mesh what the slabs made: the lower slab's entries, then the upper slab's (when
// there is one) in the order one marcher going through both would have made them. The upper
// slab's copies of the crossings on the shared plane give way to the lower slab's, which the
// lower marcher's cache still holds for that plane. Where both slabs kept to their stretches,
// the upper slab's entries move down the mesh's own tables, over the room the lower one left;
// where the sizing fell short, both are copied into new tables.
void gatherSlabs(const Marcher& lower, const Marcher* upper, TriangleMesh* mesh) {
    const size_t lowerPoints = lower.points.count, lowerTriangles = lower.triangles.count;
    size_t points = lowerPoints;
    // Each upper vertex's number in the mesh.
    std::unique_ptr<int32_t[]> number;
    if (upper) {
        const std::vector<int32_t>& shared = lower.cache.planeEdges[upper->seamPlane & 1];
        number = unfilledInHugePages<int32_t>(upper->points.count);
        for (size_t i = 0, s = 0; i < upper->points.count; ++i)
            number[i] = s < upper->seam.size() && upper->seam[s].first == int32_t(i)
                            ? shared[upper->seam[s++].second]
                            : int32_t(points++);
    }
    const size_t upperTriangles = upper ? upper->triangles.count : 0;
    const bool inPlace = lower.points.more.empty() && lower.triangles.more.empty() &&
                         (!upper || (upper->points.more.empty() && upper->triangles.more.empty()));
    if (inPlace) {
        // In order, each entry moves to a place at or below its own, never onto one that has
        // yet to move: one thread.
        for (size_t i = 0; upper && i < upper->points.count; ++i)
            if (size_t(number[i]) >= lowerPoints)
                mesh->points[size_t(number[i])] = upper->points.at[i];
        for (size_t j = 0; j < upperTriangles; ++j) {
            const auto& t = upper->triangles.at[j];
            mesh->triangles[lowerTriangles + j] = {number[t[0]], number[t[1]], number[t[2]]};
        }
        mesh->points.resize(points);
        mesh->triangles.resize(lowerTriangles + upperTriangles);
        return;
    }
    TriangleMesh whole;
    reserveInHugePages(&whole.points, points);
    reserveInHugePages(&whole.triangles, lowerTriangles + upperTriangles);
    for (size_t i = 0; i < lowerPoints; ++i)
        whole.points.push_back(lower.points[i]);
    for (size_t i = 0; upper && i < upper->points.count; ++i)
        if (size_t(number[i]) >= lowerPoints) whole.points.push_back(upper->points[i]);
    for (size_t j = 0; j < lowerTriangles; ++j)
        whole.triangles.push_back(lower.triangles[j]);
    for (size_t j = 0; j < upperTriangles; ++j) {
        const auto& t = upper->triangles[j];
        whole.triangles.push_back({number[t[0]], number[t[1]], number[t[2]]});
    }
    *mesh = std::move(whole);
}

// The edge crossings between layer z and z + 1 of the grid, for every eighth z; the layers
// shared out between two threads when the grid is large.
std::vector<size_t> sampleCrossings(const Volume& volume, const Grid& grid,
                                    const Threshold& threshold) {
    const size_t nx = size_t(grid.n[0]), plane = nx * size_t(grid.n[1]);
    const int count = (grid.n[2] - 1 + 7) / 8;
    std::vector<size_t> sampled(size_t(std::max(count, 0)), 0);
    std::atomic<int> next{0};
    auto work = [&] {
        std::vector<uint8_t> lower(plane), upper(plane);
        VolumePlanes planes(volume, grid.step[2] + 1);
        for (int k; (k = next.fetch_add(1)) < count;) {
            classify(volume, &planes, grid, threshold, 8 * k, lower.data());
            classify(volume, &planes, grid, threshold, 8 * k + 1, upper.data());
            // Row by row, in loops the compiler vectorises.
            size_t crossings = 0;
            for (size_t row = 0; row < plane; row += nx) {
                const uint8_t *l = &lower[row], *u = &upper[row];
                for (size_t x = 0; x < nx; ++x)
                    crossings += l[x] != u[x];
                for (size_t x = 0; x + 1 < nx; ++x)
                    crossings += l[x] != l[x + 1];
                if (row + nx < plane)
                    for (size_t x = 0; x < nx; ++x)
                        crossings += l[x] != l[x + nx];
            }
            sampled[size_t(k)] = crossings;
        }
    };
    const size_t points = plane * size_t(grid.n[2]);
    Worker second(points >= kTwoThreadsFromVoxels ? std::function<void()>(work) : nullptr);
    work();
    return sampled;
}

// The estimated vertex count of the grid's surface: every crossing is a vertex.
size_t estimatedVertices(const std::vector<size_t>& sampled, const Grid& grid) {
    size_t total = 0;
    for (size_t c : sampled)
        total += c;
    return sampled.empty() ? 0 : total * size_t(grid.n[2] - 1) / sampled.size();
}

// A layer's work is its crossings and its scan: every grid point is looked at, which costs
// about as much as one crossing (its vertex, its share of triangles) per this many points.
// On a head CT, halving the crossings alone left the slab with more layers a third longer
// on the CPU; halving this weight evens them within the noise.
constexpr size_t kPointsPerCrossing = 40;

// The first layer of the upper slab: the one that halves the sampled work, or the layer count
// when the grid is too small to be worth a second thread.
int splitLayer(const Grid& grid, const std::vector<size_t>& sampled) {
    const int layers = grid.n[2] - 1;
    const size_t plane = size_t(grid.n[0]) * size_t(grid.n[1]);
    if (plane * size_t(grid.n[2]) < kTwoThreadsFromVoxels || layers < 16) return layers;
    const size_t scan = plane / kPointsPerCrossing;
    size_t total = 0;
    for (size_t c : sampled)
        total += c + scan;
    size_t half = 0;
    size_t k = 0;
    while (k < sampled.size() && 2 * (half + sampled[k] + scan) <= total)
        half += sampled[k++] + scan;
    return std::clamp(int(k) * 8, 1, layers - 1);
}

} // namespace

ExtractionSteps chooseExtractionSteps(const Volume& volume, float iso, size_t enough) {
    ExtractionSteps steps = {1, 1, 1};
    if (enough == 0 || volume.nx < 2 || volume.ny < 2 || volume.nz < 2) return steps;
    // The axes whose doubled step stays within kCoarsestStep, finest first, each taken only
    // while the grid's surface keeps enough triangles (about two a vertex).
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3,
              [&](int a, int b) { return voxelSpacing(volume, a) < voxelSpacing(volume, b); });
    const Threshold threshold = makeThreshold(volume, iso);
    const double thickest = voxelSpacing(volume, order[2]);
    for (int a : order) {
        if (2 * voxelSpacing(volume, a) > kCoarsestStep) break;
        ExtractionSteps tried = steps;
        tried[a] = 2;
        const Grid grid = gridOf(volume, tried);
        if (grid.n[2] < 2) break;
        const bool slab = 2 * voxelSpacing(volume, a) * kSlabRatio <= thickest;
        if (!slab && 2 * estimatedVertices(sampleCrossings(volume, grid, threshold), grid) < enough)
            break;
        steps = tried;
    }
    return steps;
}

namespace {

// The mesh's room, sized from the sampled crossings, and the slabs' shares of it.
struct SlabShares {
    int split = 0; // the upper slab's first layer
    size_t lowerPoints = 0, lowerTriangles = 0;
};

// Edge crossings of every eighth layer: each gives a vertex, and a closed surface has about two
// triangles per vertex. They size the mesh up front (growing by copying would touch twice the
// memory, and room reserved beyond what is used is never touched) and split the layers into
// two slabs of equal work, one for each core. Each slab writes its own stretch of the mesh's
// tables: memory new to the process costs more than its filling on a virtual machine, and a
// slab made apart and copied in would take twice as much.
SlabShares makeRoom(const Volume& volume, const Grid& grid, const Threshold& threshold,
                    TriangleMesh* mesh) {
    const int layers = grid.n[2] - 1;
    const std::vector<size_t> sampled = sampleCrossings(volume, grid, threshold);
    const size_t vertices = estimatedVertices(sampled, grid);
    reserveInHugePages(&mesh->points, vertices + vertices / 4);
    reserveInHugePages(&mesh->triangles, 2 * vertices + vertices / 2);
    // The whole room, left unset: the slabs write their stretches of it, and only what they
    // write is ever touched.
    mesh->points.resize(mesh->points.capacity());
    mesh->triangles.resize(mesh->triangles.capacity());
    SlabShares room;
    room.split = splitLayer(grid, sampled);
    // The lower slab's stretch of each table: its share of the sampled crossings.
    size_t below = 0, all = 0;
    for (size_t k = 0; k < sampled.size(); ++k) {
        all += sampled[k];
        below += int(k) * 8 < room.split ? sampled[k] : 0;
    }
    auto lowerShare = [&](size_t size) {
        return room.split >= layers ? size
               : all == 0           ? size / 2
                                    : size_t(double(size) * below / all);
    };
    room.lowerPoints = lowerShare(mesh->points.size());
    room.lowerTriangles = lowerShare(mesh->triangles.size());
    return room;
}

} // namespace

TriangleMesh extractIsosurface(const Volume& volume, float iso,
                               const std::function<void(double)>& progress,
                               const ExtractionSteps& steps) {
    TriangleMesh mesh;
    if (volume.nx < 2 || volume.ny < 2 || volume.nz < 2) return mesh;
    const Grid grid = gridOf(volume, steps);
    const int layers = grid.n[2] - 1;
    const Threshold threshold = makeThreshold(volume, iso);
    // (Plain names, not a structured binding: the worker's lambda captures `split`.)
    const SlabShares room = makeRoom(volume, grid, threshold, &mesh);
    const int split = room.split;
    const size_t lowerPoints = room.lowerPoints, lowerTriangles = room.lowerTriangles;
    std::atomic<int> done{0};
    // Each slab reads its own planes: a grid layer needs those from one grid plane to the next.
    VolumePlanes lowerPlanes(volume, grid.step[2] + 1), upperPlanes(volume, grid.step[2] + 1);
    Marcher lower{.volume = &volume,
                  .planes = &lowerPlanes,
                  .grid = &grid,
                  .iso = iso,
                  .cache = {.nx = grid.n[0], .ny = grid.n[1]},
                  .points = {.at = mesh.points.data(), .length = lowerPoints},
                  .triangles = {.at = mesh.triangles.data(), .length = lowerTriangles},
                  .threshold = &threshold,
                  .leftHanded = axesDeterminant(volume) < 0};
    Marcher upper{.volume = &volume,
                  .planes = &upperPlanes,
                  .grid = &grid,
                  .iso = iso,
                  .cache = {.nx = grid.n[0], .ny = grid.n[1]},
                  .points = {.at = mesh.points.data() + lowerPoints,
                             .length = mesh.points.size() - lowerPoints},
                  .triangles = {.at = mesh.triangles.data() + lowerTriangles,
                                .length = mesh.triangles.size() - lowerTriangles},
                  .threshold = &threshold,
                  .leftHanded = axesDeterminant(volume) < 0};
    Worker second(split < layers ? std::function<void()>([&, split] {
        marchLayers(&upper, split, layers, &done, {});
    })
                                 : nullptr);
    // The lower slab on this thread, which also shows the progress of both; all the layers
    // when there is no second thread.
    const bool twoSlabs = second.started();
    marchLayers(&lower, 0, twoSlabs ? split : layers, &done, [&] {
        if (progress) progress(double(done.load(std::memory_order_relaxed)) / layers);
    });
    second.join();
    gatherSlabs(lower, twoSlabs ? &upper : nullptr, &mesh);
    if (progress) progress(1.0);
    return mesh;
}
