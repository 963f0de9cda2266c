// Writes tests/shapes.h's T1-like head (a cortex of thin gyri, folded ears, a nose, a neck cut
// by the field of view, noise) as a NIfTI-1 file, for the judges: the MR whose thin folds
// smoothing and simplification fold into each other.
//   t1_phantom OUT.nii

#include "tests/shapes.h"
#include "tests/test_inputs.h"

#include <cmath>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: t1_phantom OUT.nii\n");
        return 2;
    }
    const Volume v = t1LikeHead(7);
    NiftiFields f;
    f.nx = int16_t(v.nx), f.ny = int16_t(v.ny), f.nz = int16_t(v.nz);
    f.datatype = 4, f.bitpix = 16;
    for (int a = 0; a < 3; ++a)
        f.spacing[a] = v.axes[a][a];
    std::string data = niftiHeader(f);
    for (float value : v.values)
        data += bytesOf(int16_t(std::lround(value)));
    std::ofstream(argv[1], std::ios::binary) << data;
    return 0;
}
