// The inside of the head filled: what lies below the iso-value and cannot be reached from the
// edge of the scan without crossing the head (the skull and the spaces of fluid inside an MR's
// skin, the airways and sinuses inside a CT's) is set inside, so that the surface is the
// outside of the head alone. Without it an MR's skin carries the brain's folds as inner
// sheets joined to it wherever noise bridges them, and a print holds voids that no one asked
// for and that slicers fill with support.
//
// The outside is flooded from the scan's faces, one run of a row at a time (a scanline fill),
// through the voxels that are open for half a passage's width around (a box's erosion), and
// grown back by as much (its dilation): what only a passage narrower than kNarrowestPassage
// joins to the outside is inside. Each step is a pass along one axis with a window's count.

#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"
#include "base/worker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The narrowest passage (mm) through which the outside reaches into the head. The fluid
// around the brain and in its sulci is 1-4 mm across, and on an MR it is as dark as air: where
// the spinal canal leaves the scan the outside would flow in through it and lay the brain's
// folds bare. On a real T1 they were most of the triangles (simplification spent its budget
// on them, not on the face), and the sheets that smoothing pressed through each other. The ear
// canal, the nostrils and the gap behind an ear are wider. The box is square: a round passage
// stays open from about 1.4 times this across. A scan's steps coarser than half of this close
// nothing along that axis.
constexpr double kNarrowestPassage = 4.5;

struct Seed {
    int i, j, k;
};

// Each voxel's flags (a byte): below the iso-value; wide open (every voxel within a passage's
// half width of it below too); reached by the flood; within that half width of a reached one;
// and two for the steps between.
enum : uint8_t { kOpen = 1, kWide = 2, kReached = 4, kNear = 8, kStepA = 16, kStepB = 32 };

// Marks kReached on the voxels that the outside reaches from the scan's faces through voxels
// with `through`.
void floodOutside(const Volume* v, std::vector<uint8_t>* flags, uint8_t through) {
    const int nx = v->nx, ny = v->ny, nz = v->nz;
    auto at = [&](int i, int j, int k) { return size_t(i) + size_t(nx) * (j + size_t(ny) * k); };
    uint8_t* f = flags->data();
    auto open = [&](size_t n) { return (f[n] & through) != 0; };
    struct {
        uint8_t* f;
        bool get(size_t n) const { return f[n] & kReached; }
        void set(size_t n) { f[n] |= kReached; }
    } outside{f};
    std::vector<Seed> seeds;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                if (k == 0 || k == nz - 1 || j == 0 || j == ny - 1 || i == 0 || i == nx - 1)
                    seeds.push_back({i, j, k});
    while (!seeds.empty()) {
        const Seed s = seeds.back();
        seeds.pop_back();
        if (outside.get(at(s.i, s.j, s.k)) || !open(at(s.i, s.j, s.k))) continue;
        // The run of open voxels through the seed along x.
        int first = s.i, last = s.i;
        while (first > 0 && !outside.get(at(first - 1, s.j, s.k)) && open(at(first - 1, s.j, s.k)))
            --first;
        while (last < nx - 1 && !outside.get(at(last + 1, s.j, s.k)) &&
               open(at(last + 1, s.j, s.k)))
            ++last;
        for (int i = first; i <= last; ++i)
            outside.set(at(i, s.j, s.k));
        // One seed for each run of open voxels beside it in the four rows around.
        const int rows[4][2] = {{s.j - 1, s.k}, {s.j + 1, s.k}, {s.j, s.k - 1}, {s.j, s.k + 1}};
        for (const auto& [j, k] : rows) {
            if (j < 0 || j >= ny || k < 0 || k >= nz) continue;
            bool inRun = false;
            for (int i = first; i <= last; ++i) {
                const bool free = !outside.get(at(i, j, k)) && open(at(i, j, k));
                if (free && !inRun) seeds.push_back({i, j, k});
                inRun = free;
            }
        }
    }
}

// Below the iso-value as marching cubes sees it: not finite and above.
bool isOpen(const Volume& v, size_t n, float iso) {
    const float value = voxelAt(v, n);
    return !(value > iso) || !(value < std::numeric_limits<float>::infinity());
}

// Along `axis`, sets `to` on each voxel where every voxel within r of it has `from` (`all`;
// beyond the scan counts as having it), or where any has (not `all`; beyond does not). A
// window's count a line, the lines side by side in memory order: a plane (or a row) at a time.
void spreadAlong(const Volume& v, std::vector<uint8_t>* flags, int axis, int r, uint8_t from,
                 uint8_t to, bool all) {
    const size_t size[3] = {size_t(v.nx), size_t(v.ny), size_t(v.nz)};
    uint8_t* f = flags->data();
    if (r == 0) {
        for (size_t n = 0; n < flags->size(); ++n)
            if (f[n] & from) f[n] |= to;
        return;
    }
    // Lines of `axis` run `step` apart; `width` lines lie side by side, in `blocks` blocks.
    const size_t step = axis == 0 ? 1 : axis == 1 ? size[0] : size[0] * size[1];
    const size_t width = axis == 0 ? 1 : step, blocks = flags->size() / (width * size[axis]);
    const long n = long(size[axis]);
    const int full = 2 * r + 1;
    // Rows beyond the scan read as this one: `from` everywhere for `all`, nothing otherwise.
    const std::vector<uint8_t> beyond(width, all ? from : 0);
    // Lines [lo, hi) of blocks [first, last).
    auto spread = [&](size_t first, size_t last, size_t lo, size_t hi) {
        std::vector<int> count(width);
        for (size_t block = first; block < last; ++block) {
            uint8_t* base = f + block * width * size[axis];
            auto row = [&](long p) {
                return p < 0 || p >= n ? beyond.data() : base + size_t(p) * step;
            };
            for (size_t line = lo; line < hi; ++line)
                count[line] = 0;
            for (long p = -r; p <= r; ++p) {
                const uint8_t* in = row(p);
                for (size_t line = lo; line < hi; ++line)
                    count[line] += (in[line] & from) != 0;
            }
            const int least = all ? full : 1;
            for (long p = 0; p < n; ++p) {
                uint8_t* here = base + size_t(p) * step;
                const uint8_t *enter = row(p + r + 1), *leave = row(p - r);
                for (size_t line = lo; line < hi; ++line) {
                    here[line] |= count[line] >= least ? to : 0;
                    count[line] += int((enter[line] & from) != 0) - int((leave[line] & from) != 0);
                }
            }
        }
    };
    // On two threads for a large scan: the blocks split between them, or a block's lines.
    const size_t twoFrom = flags->size() >= kTwoThreadsFromVoxels ? 2 : SIZE_MAX;
    if (blocks >= 2)
        inTwoHalves(blocks, twoFrom, [&](size_t a, size_t b, int) { spread(a, b, 0, width); });
    else
        inTwoHalves(width, twoFrom, [&](size_t a, size_t b, int) { spread(0, blocks, a, b); });
}

// Spreads `from` into `to` over a box of radius r[a] along each axis, through the two spare
// flags: a box's erosion (`all`) or dilation.
void spreadBox(const Volume& v, std::vector<uint8_t>* flags, const int r[3], uint8_t from,
               uint8_t to, bool all) {
    for (uint8_t& f : *flags)
        f &= uint8_t(~(kStepA | kStepB | to));
    spreadAlong(v, flags, 0, r[0], from, kStepA, all);
    spreadAlong(v, flags, 1, r[1], kStepA, kStepB, all);
    spreadAlong(v, flags, 2, r[2], kStepB, to, all);
}

} // namespace

size_t fillCavities(Volume* v, float iso, float inside) {
    if (storedVoxels(*v) == 0 || !loadSamples(v)) return 0;
    // The outside flooded through the wide-open voxels only, then grown back by as much: a
    // passage narrower than kNarrowestPassage (the fluid around the brain, where the spinal
    // canal leaves the scan) does not let it in.
    const size_t count = storedVoxels(*v);
    std::vector<uint8_t> flags(count, 0);
    for (size_t n = 0; n < count; ++n)
        flags[n] = isOpen(*v, n, iso) ? kOpen : 0;
    int r[3];
    for (int a = 0; a < 3; ++a)
        r[a] = int(kNarrowestPassage / 2 / voxelSpacing(*v, a));
    spreadBox(*v, &flags, r, kOpen, kWide, true);
    floodOutside(v, &flags, kWide);
    spreadBox(*v, &flags, r, kReached, kNear, false);
    // What is open and not near what the flood reached is a cavity: inside from now on.
    int16_t insideSample = 0;
    if (!v->samples.empty()) {
        const double sample =
            v->scale != 0 ? std::round((double(inside) - v->offset) / v->scale) : 0;
        insideSample = int16_t(std::clamp(sample, -32768.0, 32767.0));
        if (!(float(insideSample * v->scale + v->offset) > iso)) {
            v->values.resize(storedVoxels(*v));
            for (size_t n = 0; n < v->values.size(); ++n)
                v->values[n] = voxelAt(*v, n);
            v->samples = {};
        }
    }
    size_t filled = 0;
    for (size_t n = 0; n < count; ++n)
        if ((flags[n] & (kOpen | kNear)) == kOpen) {
            if (v->samples.empty())
                v->values[n] = inside;
            else
                v->samples[n] = insideSample;
            ++filled;
        }
    return filled;
}
