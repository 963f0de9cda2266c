/*
 * Samples a bumpy torus on a grid of two angles and hands the result to the mesh writer. A
 * requested face count is first factored into rings and segments; the points are then laid ring by
 * ring, and the triangles refer to them by that order.
 */
#include "bench/torus.h"

#include "mesh/mesh.h"

#include <cmath>
#include <numbers>

#include <fcntl.h>
#include <unistd.h>

Torus makeTorus(int rings, int segments) {
    Torus mesh;
    mesh.points.reserve(size_t(rings) * segments);
    mesh.triangles.reserve(size_t(rings) * segments * 2);
    const double tau = 2 * std::numbers::pi;
    for (int i = 0; i < rings; ++i) {
        const double u = tau * i / rings;
        for (int j = 0; j < segments; ++j) {
            const double v = tau * j / segments;
            // Bumps make neighbouring facets differ, as on a real surface.
            const double r = 40 + 3 * std::sin(5 * u) * std::cos(7 * v);
            // The whole-number multiples 5 and 7 bring r back to the same value after a full turn,
            // so the bumps meet at the seam.
            mesh.points.push_back({float((100 + r * std::cos(v)) * std::cos(u)),
                                   float(r * std::sin(v) + 15),
                                   float((100 + r * std::cos(v)) * std::sin(u))});
        }
    }
    // The remainders join the last ring and segment to the first without duplicate points: with 50
    // rings of 10, at(50, 3) is 3.
    auto at = [&](int i, int j) { return int32_t((i % rings) * segments + j % segments); };
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < segments; ++j) {
            // Both triangles run along the shared diagonal in opposite directions, which keeps
            // their winding consistent.
            mesh.triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            mesh.triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return mesh;
}

Torus makeTorusWithFaces(int faces) {
    const int cells = faces / 2;
    // Aims at twice as many rings as segments, then steps down to a divisor: 1000 faces give 500
    // cells, a start of 15, and end at 10 segments by 50 rings.
    int segments = int(std::sqrt(cells / 2.0));
    while (segments > 3 && cells % segments != 0)
        --segments;
    return makeTorus(cells / segments, segments);
}

bool writeTorus(const Torus& torus, const char* path, std::string* error) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = std::string(path) + ": cannot create";
        return false;
    }
    MeshStatus status = writeMesh(fd, path, &torus.points[0][0], torus.points.size(),
                                  &torus.triangles[0][0], torus.triangles.size());
    close(fd);
    *error = status.message;
    return status.ok;
}
