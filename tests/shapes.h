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
