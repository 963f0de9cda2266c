// The cap where the scan's field of view cuts the head: a layer of background around the
// volume, so that marching cubes closes the surface there.

#include "headmesh/surface/planes.h"
#include "headmesh/surface/surface.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// True when a voxel on one of the volume's six faces is inside at `iso`.
bool touchesBorder(const Volume& v, float iso) {
    const int nx = v.nx, ny = v.ny, nz = v.nz;
    VolumePlanes planes(v);
    auto inside = [](float value, float at) { return std::isfinite(value) && value > at; };
    for (int z = 0; z < nz; ++z) {
        const bool face = z == 0 || z == nz - 1;
        // A face plane is looked at whole, the others along their four edges.
        auto look = [&](auto value) {
            for (int y = 0; y < ny; ++y) {
                if (face || y == 0 || y == ny - 1) {
                    for (int x = 0; x < nx; ++x)
                        if (inside(value(size_t(y) * size_t(nx) + size_t(x)), iso)) return true;
                } else if (inside(value(size_t(y) * size_t(nx)), iso) ||
                           inside(value(size_t(y + 1) * size_t(nx) - 1), iso)) {
                    return true;
                }
            }
            return false;
        };
        bool found;
        if (hasSamples(v)) {
            const int16_t* s = planes.samples(z);
            found = look([&](size_t i) { return float(s[i] * v.scale + v.offset); });
        } else {
            const float* f = planes.values(z);
            found = look([&](size_t i) { return f[i]; });
        }
        if (found) return true;
    }
    return false;
}

} // namespace

bool closeAtBorder(Volume* v, float iso, float lowest) {
    if (v->border > 0 || storedVoxels(*v) == 0 || !touchesBorder(*v, iso)) return false;
    // The stored sample that gives the lowest value, when that is outside; else the lowest
    // value, or NaN, which is outside at any iso-value.
    bool found = false;
    if (hasSamples(*v)) {
        const auto [least, most] = sampleExtremes(*v);
        const float background = float((v->scale >= 0 ? least : most) * v->scale + v->offset);
        if (background < iso) v->borderValue = background, found = true;
    }
    if (!found) v->borderValue = lowest < iso ? lowest : std::numeric_limits<float>::quiet_NaN();
    v->border = 1;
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
