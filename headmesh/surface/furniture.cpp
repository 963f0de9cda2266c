// The head alone: the table, a headrest or face cradle, and the pads between them and the
// patient, taken out of a CT before its skin is made.
//
// At the skin's iso-value the pads and the cradle's contact points join the furniture to the
// head, so the largest piece is both. What joins them is thin; the head, the neck and the nose
// are not. So the tissue's mask is opened (eroded and grown back by one radius): the thin joins
// go, the head is the opened piece that holds the most bone, and everything within the radius
// of it is its own. Of the rest, what joins the head is the patient's where it is small and
// stays near the head (an ear, the nose's tip, the lips, which the opening cut) or holds bone;
// what reaches far from the head or holds more (the table, a headrest's wings, a thin cradle's
// shell) is furniture. On a skin surface a headrest's dense shell then goes whole, with the
// short ends of it that the head cut off, and an ear pressed on it stays.
//
// All of it is decided on a coarse grid of cells of about half the radius, each inside when
// any of its voxels is, so thin parts stay joined and a 512-class CT has one and a half
// million cells; distances are exact Euclidean ones in millimetres along each axis, so slices far
// apart (thick slabs) are worked on in their plane. Only the voxels of removed cells change.

#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"
#include "base/worker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

// Joins thinner than twice the radius are cut: pads, straps, a cradle's shell of a few
// millimetres. The neck and the nose are several times thicker.
constexpr double kRadius = 4; // mm
// The coarse grid's cells are at most half the radius on a side.
constexpr double kMostCell = kRadius / 2; // mm
// What lies beyond the head's opened piece, grown back, and joins it, is the patient's when it
// stays within this of the head's opened core and is no larger than this: an ear stands out
// 20 to 35 mm from the skin (which is the radius below the core's edge) and holds 3 to 10 ml.
// A headrest's wings and the table reach farther; a thin cradle close around the head holds
// a hundred millilitres or more.
constexpr double kMostReach = 50;     // mm
constexpr double kMostAppendage = 30; // ml
// And, on a surface of bone, it is the patient's when more than this share of its cells hold
// bone: skull that the opening cut into pieces (a bone surface's thin vault), never a table's
// carbon and foam. On a skin surface the skull lies under the skin, where no opening cuts it
// off; what holds "bone" there beyond the head is a headrest's dense shell (the wings of a
// real GE head holder read 300 HU and more), so bone keeps nothing.
constexpr double kMostBoneInFurniture = 0.1;
// On a skin surface, what joins the head beyond its opened piece and is mostly dense is a
// headrest's, however small: a wing's free end past an ear. An ear, the nose's tip and the lips
// hold no bone; an earring or a hearing aid is a small part of its ear. Such a piece stands
// out this far from the head's opened core: a wing beside an ear stands on the ear, 15 mm or
// more from the skin, where skull and teeth that the scan's edge cut lie within a few mm.
constexpr double kMostBoneInAppendage = 0.5;
constexpr double kDenseReach = 12; // mm
constexpr float kFar = std::numeric_limits<float>::infinity();

struct Grid {
    int n[3] = {0, 0, 0};       // cells along each axis, with one of background around them
    int per[3] = {1, 1, 1};     // voxels per cell along each axis
    double step[3] = {1, 1, 1}; // a cell's size in mm
    std::vector<int> column;    // each voxel column's cell along x, without dividing per voxel
    size_t size() const { return size_t(n[0]) * n[1] * n[2]; }
    size_t at(int i, int j, int k) const { return i + size_t(n[0]) * (j + size_t(n[1]) * k); }
    double cellVolume() const { return step[0] * step[1] * step[2]; } // mm3
};

enum : uint8_t { kInside = 1, kBone = 2 };

// Which cells hold a voxel inside at `iso`, and which a voxel of bone. A voxel is inside as
// marching cubes sees it: finite and above `iso`.
std::vector<uint8_t> poolCells(const Volume& v, const Grid& g, float iso, float bone) {
    std::vector<uint8_t> cells(g.size(), 0);
    auto flagsOf = [&](float value) -> uint8_t {
        if (!(value > iso) || !(value < kFar)) return 0;
        return kInside | (value > bone ? kBone : 0);
    };
    // For stored samples, the flags of every sample, worked out once.
    std::vector<uint8_t> table;
    if (!v.samples.empty()) {
        table.resize(65536);
        for (int s = -32768; s < 32768; ++s)
            table[size_t(s + 32768)] = flagsOf(float(s * v.scale + v.offset));
    }
    auto pool = [&](int kBegin, int kEnd) {
        for (int k = kBegin; k < kEnd; ++k)
            for (int j = 0; j < v.ny; ++j) {
                const size_t row = size_t(v.nx) * (j + size_t(v.ny) * k);
                uint8_t* cellRow = &cells[g.at(1, 1 + j / g.per[1], 1 + k / g.per[2])];
                if (table.empty()) {
                    for (int i = 0; i < v.nx; ++i)
                        cellRow[g.column[i]] |= flagsOf(v.values[row + i]);
                } else {
                    // A cell's voxels of the row together: no store between them.
                    const int16_t* s = &v.samples[row];
                    const uint8_t* flags = table.data() + 32768;
                    for (int i = 0, c = 0; i < v.nx; ++c) {
                        const int end = std::min(v.nx, i + g.per[0]);
                        uint8_t f = 0;
                        for (; i < end; ++i)
                            f |= flags[s[i]];
                        cellRow[c] |= f;
                    }
                }
            }
    };
    // Two halves on two threads, split between cells so that no cell is written by both.
    const int cellsInZ = (v.nz + g.per[2] - 1) / g.per[2];
    const int split = std::min(v.nz, cellsInZ / 2 * g.per[2]);
    Worker other(split > 0 ? std::function<void()>([&] { pool(split, v.nz); }) : nullptr);
    pool(0, other.started() ? split : v.nz);
    return cells;
}

// Squared distances along one line: out[q] = min over p of (w (q - p)^2 + f[p]), by the lower
// envelope of parabolas (Felzenszwalb and Huttenlocher), in time linear in the line's length.
void distanceAlongLine(const float* f, float* out, int n, float w, int* at, float* from) {
    int k = -1;
    for (int q = 0; q < n; ++q) {
        if (f[q] == kFar) continue;
        while (k >= 0) {
            const int p = at[k];
            const float s =
                ((f[q] + w * float(q) * q) - (f[p] + w * float(p) * p)) / (2 * w * float(q - p));
            if (s > from[k]) {
                at[++k] = q;
                from[k] = s;
                break;
            }
            --k;
        }
        if (k < 0) {
            at[k = 0] = q;
            from[0] = -kFar;
        }
    }
    if (k < 0) {
        std::fill(out, out + n, kFar);
        return;
    }
    int e = 0;
    for (int q = 0; q < n; ++q) {
        while (e < k && from[e + 1] < float(q))
            ++e;
        const float d = float(q - at[e]);
        out[q] = w * d * d + f[at[e]];
    }
}

// Squared distance in mm from each cell to the nearest cell where `source` is true: one pass
// along each axis, its lines shared between two threads.
std::vector<float> squaredDistances(const Grid& g, const std::vector<uint8_t>& source) {
    std::vector<float> d(g.size());
    for (size_t c = 0; c < d.size(); ++c)
        d[c] = source[c] ? 0.0f : kFar;
    const int longest = std::max({g.n[0], g.n[1], g.n[2]});
    const size_t stride[3] = {1, size_t(g.n[0]), size_t(g.n[0]) * g.n[1]};
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        const float w = float(g.step[a] * g.step[a]);
        auto lines = [&](int yBegin, int yEnd) {
            std::vector<float> line(longest), out(longest), from(longest + 1);
            std::vector<int> at(longest);
            for (int y = yBegin; y < yEnd; ++y)
                for (int x = 0; x < g.n[b]; ++x) {
                    const size_t first = x * stride[b] + y * stride[c];
                    for (int q = 0; q < g.n[a]; ++q)
                        line[q] = d[first + q * stride[a]];
                    distanceAlongLine(line.data(), out.data(), g.n[a], w, at.data(), from.data());
                    for (int q = 0; q < g.n[a]; ++q)
                        d[first + q * stride[a]] = out[q];
                }
        };
        const int half = g.n[c] / 2;
        Worker other([&] { lines(half, g.n[c]); });
        lines(0, other.started() ? half : g.n[c]);
    }
    return d;
}

// Connected pieces (through faces) of the cells where `member` is true: a label from 1 for
// each such cell, 0 elsewhere; returns how many pieces there are.
uint32_t labelPieces(const Grid& g, const std::vector<uint8_t>& member,
                     std::vector<uint32_t>* labels) {
    std::vector<uint32_t> parent(g.size());
    auto root = [&](uint32_t c) {
        while (parent[c] != c)
            c = parent[c] = parent[parent[c]];
        return c;
    };
    const size_t stride[3] = {1, size_t(g.n[0]), size_t(g.n[0]) * g.n[1]};
    // The frame of background cells keeps every neighbour looked at inside the grid.
    for (size_t c = 0; c < g.size(); ++c) {
        parent[c] = uint32_t(c);
        if (!member[c]) continue;
        for (size_t s : stride)
            if (c >= s && member[c - s]) {
                const uint32_t a = root(uint32_t(c)), b = root(uint32_t(c - s));
                parent[std::max(a, b)] = std::min(a, b);
            }
    }
    labels->assign(g.size(), 0);
    uint32_t count = 0;
    for (size_t c = 0; c < g.size(); ++c) {
        if (!member[c]) continue;
        const uint32_t r = root(uint32_t(c));
        (*labels)[c] = r == c ? ++count : (*labels)[r];
    }
    return count;
}

// The head's piece after the opening, as a mask of cells: the opened piece with the most bone,
// or, with no bone in view, the largest. Empty when no piece survives the opening.
std::vector<uint8_t> openedHead(const Grid& g, const std::vector<uint8_t>& cells) {
    const size_t n = g.size();
    std::vector<uint8_t> member(n);
    for (size_t c = 0; c < n; ++c)
        member[c] = !(cells[c] & kInside);
    const std::vector<float> depth = squaredDistances(g, member);
    const float radius2 = float(kRadius * kRadius);
    for (size_t c = 0; c < n; ++c)
        member[c] = depth[c] > radius2;
    std::vector<uint32_t> label;
    const uint32_t opened = labelPieces(g, member, &label);
    if (opened == 0) return {};
    std::vector<size_t> bone(opened + 1, 0), size(opened + 1, 0);
    for (size_t c = 0; c < n; ++c) {
        size[label[c]] += 1;
        bone[label[c]] += (cells[c] & kBone) != 0;
    }
    uint32_t head = 1;
    for (uint32_t p = 2; p <= opened; ++p)
        if (std::pair(bone[p], size[p]) > std::pair(bone[head], size[head])) head = p;
    for (size_t c = 0; c < n; ++c)
        member[c] = label[c] == head;
    return member;
}

// Where the head reaches: the cells inside and within the radius of its opened piece (and of
// how far a cell's voxels lie from its centre; a thick slab's cell is one voxel high, so
// nothing more along it).
std::vector<uint8_t> nearTheHead(const Grid& g, const std::vector<uint8_t>& cells,
                                 const std::vector<float>& toHead) {
    double spread = 0;
    for (int a = 0; a < 3; ++a)
        spread += std::pow(0.5 * (g.per[a] - 1) * g.step[a] / g.per[a], 2);
    const double reach = kRadius + std::sqrt(spread);
    std::vector<uint8_t> near(g.size());
    for (size_t c = 0; c < near.size(); ++c)
        near[c] = (cells[c] & kInside) && toHead[c] <= float(reach * reach);
    return near;
}

// Of the cells in `rest`, in pieces, those of each piece that joins the head and reaches far
// from it or holds more than an ear (and, on a bone surface, holds little bone). Given the
// head's bone, also each dense piece that stands out and is not joined to that bone. Counts
// those pieces in *pieces.
std::vector<uint8_t> farPieces(const Grid& g, const std::vector<uint8_t>& cells,
                               const std::vector<uint8_t>& rest,
                               const std::vector<uint8_t>& nearHead,
                               const std::vector<float>& toHead, bool boneSurface,
                               const std::vector<uint8_t>* headBone, size_t* pieces) {
    const size_t n = g.size();
    std::vector<uint32_t> label;
    const uint32_t count = labelPieces(g, rest, &label);
    std::vector<uint8_t> joined(count + 1, 0);
    std::vector<float> farthest(count + 1, 0);
    std::vector<size_t> volume(count + 1, 0), ofBone(count + 1, 0); // in cells
    std::vector<uint8_t> ofTheHead(count + 1, headBone == nullptr);
    const size_t stride[3] = {1, size_t(g.n[0]), size_t(g.n[0]) * g.n[1]};
    for (size_t c = 0; c < n; ++c) {
        const uint32_t l = label[c];
        if (l == 0) continue;
        if (headBone) ofTheHead[l] |= (*headBone)[c];
        farthest[l] = std::max(farthest[l], toHead[c]);
        volume[l] += 1;
        ofBone[l] += (cells[c] & kBone) != 0;
        for (size_t s : stride)
            joined[l] |= nearHead[c - s] || nearHead[c + s];
    }
    const float mostReach2 = float(kMostReach * kMostReach);
    const float denseReach2 = float(kDenseReach * kDenseReach);
    const double mostCells = kMostAppendage * 1000 / g.cellVolume();
    *pieces = 0;
    for (uint32_t l = 1; l <= count; ++l) {
        const double bone = double(ofBone[l]), cellsOf = double(volume[l]);
        const bool big = farthest[l] > mostReach2 || cellsOf > mostCells;
        joined[l] =
            joined[l] && (boneSurface ? big && bone <= kMostBoneInFurniture * cellsOf
                                      : big || (!ofTheHead[l] && farthest[l] > denseReach2 &&
                                                bone > kMostBoneInAppendage * cellsOf));
        *pieces += joined[l];
    }
    std::vector<uint8_t> far(n);
    for (size_t c = 0; c < n; ++c)
        far[c] = label[c] != 0 && joined[label[c]];
    return far;
}

// The cells of bone joined through bone to a seed's bone, passing only where `through` is.
std::vector<uint8_t> boneFrom(const Grid& g, const std::vector<uint8_t>& cells,
                              const std::vector<uint8_t>& seeds,
                              const std::vector<uint8_t>& through) {
    std::vector<uint8_t> reached(g.size());
    std::vector<size_t> todo;
    for (size_t c = 0; c < g.size(); ++c)
        if (seeds[c] && (cells[c] & kBone)) {
            reached[c] = 1;
            todo.push_back(c);
        }
    const size_t stride[3] = {1, size_t(g.n[0]), size_t(g.n[0]) * g.n[1]};
    while (!todo.empty()) {
        const size_t c = todo.back();
        todo.pop_back();
        for (size_t s : stride)
            for (size_t next : {c - s, c + s})
                if (through[next] && (cells[next] & kBone) && !reached[next]) {
                    reached[next] = 1;
                    todo.push_back(next);
                }
    }
    return reached;
}

// On a skin surface, a headrest's dense shell is cut into pieces by the head, and joins what
// touches it: an ear pressed on a wing joins the wing's piece, and beyond the ear the wing's
// short free end looks like an ear. But the shell is one, and no part of the patient's: so the
// shell (the bone joined through bone, beyond the head's reach, to a furniture piece's bone,
// with its blurred rim) is taken, and the rest weighed again without it. There a dense piece
// that stands out and is not joined through bone to the head's opened core (the skull; the
// skin and an ear hold no bone) is the headrest's too.
std::vector<uint8_t> withoutDenseShell(const Grid& g, const std::vector<uint8_t>& cells,
                                       const std::vector<uint8_t>& core,
                                       const std::vector<uint8_t>& nearHead,
                                       const std::vector<float>& toHead, std::vector<uint8_t> rest,
                                       const std::vector<uint8_t>& furniture) {
    const size_t n = g.size();
    std::vector<uint8_t> shell = boneFrom(g, cells, furniture, rest);
    const size_t stride[3] = {1, size_t(g.n[0]), size_t(g.n[0]) * g.n[1]};
    std::vector<uint8_t> taken = shell;
    for (size_t c = 0; c < n; ++c)
        if (furniture[c] && !shell[c])
            for (size_t s : stride)
                taken[c] |= shell[c - s] | shell[c + s];
    std::vector<uint8_t> notFurniture(n);
    for (size_t c = 0; c < n; ++c) {
        notFurniture[c] = (cells[c] & kInside) && !furniture[c];
        rest[c] = rest[c] && !taken[c];
    }
    const std::vector<uint8_t> headBone = boneFrom(g, cells, core, notFurniture);
    size_t pieces = 0;
    std::vector<uint8_t> out =
        farPieces(g, cells, rest, nearHead, toHead, false, &headBone, &pieces);
    for (size_t c = 0; c < n; ++c)
        out[c] |= taken[c];
    return out;
}

// The cells of furniture: inside, not within the radius of the head's opened piece, and in a
// piece that joins the head and reaches far from it (and, on a bone surface, holds little
// bone); on a skin surface, with the whole of a dense shell, and the rest weighed again
// without it, so that an ear on a wing is the head's. Counts the pieces in *pieces. Empty
// when no piece survives the opening.
std::vector<uint8_t> furnitureCells(const Grid& g, const std::vector<uint8_t>& cells,
                                    bool boneSurface, size_t* pieces) {
    const std::vector<uint8_t> core = openedHead(g, cells);
    if (core.empty()) return {};
    const std::vector<float> toHead = squaredDistances(g, core);
    const std::vector<uint8_t> nearHead = nearTheHead(g, cells, toHead);
    std::vector<uint8_t> rest(g.size());
    for (size_t c = 0; c < rest.size(); ++c)
        rest[c] = (cells[c] & kInside) && !nearHead[c];
    const std::vector<uint8_t> furniture =
        farPieces(g, cells, rest, nearHead, toHead, boneSurface, nullptr, pieces);
    if (boneSurface || *pieces == 0) return furniture;
    return withoutDenseShell(g, cells, core, nearHead, toHead, rest, furniture);
}

} // namespace

FurnitureRemoved removeFurniture(Volume* v, float iso, float lowest, bool hounsfield) {
    FurnitureRemoved removed;
    // The pieces are cleared in memory; a failed read is the command's to report.
    if (storedVoxels(*v) == 0 || !loadSamples(v)) return removed;
    Grid g;
    for (int a = 0; a < 3; ++a) {
        const double spacing = voxelSpacing(*v, a);
        // At least one voxel a cell, and never a division by a spacing of no length.
        g.per[a] = spacing > 0 ? int(std::clamp(kMostCell / spacing, 1.0, 64.0)) : 1;
        g.step[a] = g.per[a] * spacing;
        const int voxels = a == 0 ? v->nx : a == 1 ? v->ny : v->nz;
        g.n[a] = (voxels + g.per[a] - 1) / g.per[a] + 2;
    }
    g.column.resize(v->nx);
    for (int i = 0; i < v->nx; ++i)
        g.column[i] = i / g.per[0];
    const float bone = hounsfield ? kBoneHu : kFar;
    const std::vector<uint8_t> cells = poolCells(*v, g, iso, bone);
    const bool boneSurface = !hounsfield || iso >= kFurnitureBelowHu;
    const std::vector<uint8_t> clear = furnitureCells(g, cells, boneSurface, &removed.pieces);
    if (removed.pieces == 0) return removed;
    // The removed voxels take a value outside: the scan's lowest (`lowest`, as a stored sample
    // where the scan stores them), or, where that is not outside, NaN, which never is.
    int16_t outsideSample = 0;
    if (!v->samples.empty()) {
        const double sample =
            v->scale != 0 ? std::round((double(lowest) - v->offset) / v->scale) : 0;
        outsideSample = int16_t(std::clamp(sample, -32768.0, 32767.0));
        if (!(float(outsideSample * v->scale + v->offset) < iso)) {
            v->values.resize(storedVoxels(*v));
            for (size_t i = 0; i < v->values.size(); ++i)
                v->values[i] = voxelAt(*v, i);
            v->samples = {};
        }
    }
    const float outside = lowest < iso ? lowest : std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < v->nz; ++k)
        for (int j = 0; j < v->ny; ++j) {
            const size_t row = size_t(v->nx) * (j + size_t(v->ny) * k);
            const uint8_t* clearRow = &clear[g.at(1, 1 + j / g.per[1], 1 + k / g.per[2])];
            if (std::find(clearRow, clearRow + g.n[0] - 2, 1) == clearRow + g.n[0] - 2) continue;
            for (int i = 0; i < v->nx; ++i) {
                if (!clearRow[g.column[i]]) continue;
                const size_t at = row + i;
                const float value = voxelAt(*v, at);
                if (!(value > iso) || !(value < kFar)) continue;
                if (v->samples.empty())
                    v->values[at] = outside;
                else
                    v->samples[at] = outsideSample;
                ++removed.voxels;
            }
        }
    return removed;
}
