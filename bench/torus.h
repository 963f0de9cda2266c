// Deterministic test meshes for the benchmarks: a bumpy torus, closed and finely divided, with
// coordinates like those of a scanned head fitted to the view (a few hundred units, six or
// seven significant digits).

#pragma once

#include "tools/isosurface.h"

// A torus of rings x segments quadrilaterals, each split in two: 2 * rings * segments faces.
TriangleMesh makeTorus(int rings, int segments);

// A torus with exactly `faces` faces (an even number), as close to square cells as the
// divisors of faces / 2 allow.
TriangleMesh makeTorusWithFaces(int faces);
