// Synthetic volumes whose surfaces are known exactly: a sphere and a torus, as signed
// distances (positive inside), placed off the grid's symmetry so no crossing is special.

#pragma once

#include "headmesh/types.h"

#include <cmath>
#include <functional>
#include <numbers>

// n x n x n voxels of the given spacing; `inside` gets a point relative to the centre.
inline Volume shapeVolume(int n, const float spacing[3],
                          const std::function<double(double, double, double)>& inside) {
    Volume v;
    v.nx = v.ny = v.nz = n;
    for (int a = 0; a < 3; ++a)
        v.axes[a][a] = spacing[a];
    v.values.resize(size_t(n) * n * n);
    const double centre[3] = {n * spacing[0] / 2 + 0.137, n * spacing[1] / 2 - 0.21,
                              n * spacing[2] / 2 + 0.05};
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                v.values[(size_t(z) * n + y) * n + x] =
                    float(inside(x * spacing[0] - centre[0], y * spacing[1] - centre[1],
                                 z * spacing[2] - centre[2]));
    return v;
}

inline Volume sphereVolume(int n, const float spacing[3], double radius) {
    return shapeVolume(n, spacing,
                       [=](double x, double y, double z) { return radius - std::hypot(x, y, z); });
}

// About the z axis: `major` from the axis to the tube's centre, `minor` the tube's radius.
inline Volume torusVolume(int n, const float spacing[3], double major, double minor) {
    return shapeVolume(n, spacing, [=](double x, double y, double z) {
        return minor - std::hypot(std::hypot(x, y) - major, z);
    });
}

// A head as a sagittal T1 shows it, coarse enough for a test: 64 slices of 100 x 96 pixels,
// 2.5 x 2.2 x 2.2 mm, in whole arbitrary units (air 0, fat and skin 350, dark skull 60, grey and
// white matter 150 and 230, fluid 40) with Rician-like noise from `seed`. The surfaces that
// simplification folds: a cortex of thin gyri, two ears (folded plates 3 mm thick standing
// 20 mm out), a nose, and a neck that runs out of the field of view.
inline Volume t1LikeHead(uint32_t seed) {
    Volume v;
    v.nx = 64, v.ny = 100, v.nz = 96;
    const double spacing[3] = {2.5, 2.2, 2.2};
    for (int a = 0; a < 3; ++a)
        v.axes[a][a] = float(spacing[a]);
    v.values.resize(size_t(v.nx) * v.ny * v.nz);
    uint32_t state = seed * 2654435761u + 1;
    auto uniform = [&] { // a small xorshift: the same noise on every machine
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        return (state >> 8) * (1.0 / 16777216.0);
    };
    const double phase[3] = {6.28 * uniform(), 6.28 * uniform(), 6.28 * uniform()};
    for (int k = 0; k < v.nz; ++k)
        for (int j = 0; j < v.ny; ++j)
            for (int i = 0; i < v.nx; ++i) {
                const double x = (i - v.nx / 2.0) * spacing[0], y = (j - v.ny / 2.0) * spacing[1];
                const double z = (k - v.nz * 0.42) * spacing[2];
                const double wobble =
                    0.01 * (std::sin(x / 9 + phase[0]) + std::sin(y / 11 + phase[1]) +
                            std::sin(z / 8 + phase[2]));
                const double r = std::hypot(x / 72, y / 92, z / 105) + wobble;
                double value = 0;
                if (r < 0.9) {
                    const double gyri =
                        std::sin(x / 4 + 20 * wobble) * std::sin(y / 5) * std::sin(z / 4.5);
                    value = std::fabs(gyri) < 0.05 ? 40 : gyri > 0.15 ? 230 : 150;
                } else if (r < 0.95) {
                    value = 60;
                } else if (r < 1) {
                    value = 350;
                } else if (z < -60 && std::hypot(x / 45, (y - 10) / 50) < 1) {
                    value = 300; // the neck
                } else if (y < -85 && y > -110 + 0.5 * std::fabs(z + 10) && std::fabs(x) < 6 &&
                           z > -40 && z < 10) {
                    value = 330; // the nose
                }
                for (int side : {-1, 1}) {
                    const bool plate = std::fabs(x - side * 82 - 3 * std::sin(z / 6)) < 1.5 &&
                                       std::hypot((y - 5) / 14, (z - 5) / 28) < 1;
                    const bool root = std::fabs(x - side * 72) < 12 && std::fabs(y - 5) < 4 &&
                                      std::fabs(z - 5) < 6;
                    if (value == 0 && (plate || root)) value = 320;
                }
                const double n1 = 18 * std::sqrt(-2 * std::log(uniform() + 1e-12)) *
                                  std::cos(6.283185307 * uniform());
                const double n2 = 18 * std::sqrt(-2 * std::log(uniform() + 1e-12)) *
                                  std::cos(6.283185307 * uniform());
                // Whole numbers, as a scanner stores them: some lie exactly at an iso-value.
                v.values[(size_t(k) * v.ny + j) * v.nx + i] =
                    float(std::round(std::hypot(value + n1, n2)));
            }
    return v;
}
