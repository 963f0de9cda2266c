// The inside of the head filled: what lies below the iso-value and cannot be reached from the
// edge of the scan without crossing the head (the skull and the spaces of fluid inside an MR's
// skin, the airways and sinuses inside a CT's) is set inside, so that the surface is the
// outside of the head alone. Without it an MR's skin carries the brain's folds as inner
// sheets joined to it wherever noise bridges them, and a print holds voids that no one asked
// for and that slicers fill with support.
//
// The outside is flooded from the scan's faces, one run of a row at a time (a scanline fill):
// the seeds kept are runs, not voxels, and the mask is one bit a voxel.

#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct Bits {
    std::vector<uint64_t> words;
    explicit Bits(size_t n) : words((n + 63) / 64, 0) {}
    bool get(size_t i) const { return words[i >> 6] >> (i & 63) & 1; }
    void set(size_t i) { words[i >> 6] |= uint64_t(1) << (i & 63); }
};

struct Seed {
    int i, j, k;
};

bool isOpen(const Volume& v, size_t n, float iso);

// The voxels that the outside reaches through voxels below the iso-value.
Bits floodOutside(const Volume* v, float iso) {
    const int nx = v->nx, ny = v->ny, nz = v->nz;
    auto at = [&](int i, int j, int k) { return size_t(i) + size_t(nx) * (j + size_t(ny) * k); };
    auto open = [&](size_t n) { return isOpen(*v, n, iso); };
    Bits outside(storedVoxels(*v));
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
    return outside;
}

// Below the iso-value as marching cubes sees it: not finite and above.
bool isOpen(const Volume& v, size_t n, float iso) {
    const float value = voxelAt(v, n);
    return !(value > iso) || !(value < std::numeric_limits<float>::infinity());
}

} // namespace

size_t fillCavities(Volume* v, float iso, float inside) {
    if (storedVoxels(*v) == 0 || !loadSamples(v)) return 0;
    const Bits outside = floodOutside(v, iso);
    auto open = [&](size_t n) { return isOpen(*v, n, iso); };
    // What the flood did not reach, and is open, is a cavity: inside from now on.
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
    for (size_t n = 0; n < storedVoxels(*v); ++n)
        if (!outside.get(n) && open(n)) {
            if (v->samples.empty())
                v->values[n] = inside;
            else
                v->samples[n] = insideSample;
            ++filled;
        }
    return filled;
}
