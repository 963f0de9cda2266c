// Deterministic test meshes for the benchmarks: a bumpy torus, closed and finely divided, with
// coordinates like those of a scanned head fitted to the view (a few hundred units, six or
// seven significant digits).

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct Torus {
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<int32_t, 3>> triangles; // counter-clockwise seen from outside
};

// A torus of rings x segments quadrilaterals, each split in two: 2 * rings * segments faces.
Torus makeTorus(int rings, int segments);

// A torus with exactly `faces` faces (an even number), as close to square cells as the
// divisors of faces / 2 allow.
Torus makeTorusWithFaces(int faces);

// Writes the torus in the viewer's file format; false with *error set on failure.
bool writeTorus(const Torus& torus, const char* path, std::string* error);
