// For tests/real.sh: the volume that a default `headmesh volume INPUT` reads, as the eight
// corners of its stored voxels in LPS millimetres (index order: i fastest, then j, then k),
// each on a line, then its voxel size, then the centre of its values (each voxel weighted by
// its value above the least), which a mirrored image moves. The lane compares them with
// dcm2niix's NIfTI.
//   volume_corners INPUT [VOLUME]      (VOLUME: of a 4-D series, from 1)

#include "headmesh/read/read.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: volume_corners INPUT [VOLUME]\n");
        return 2;
    }
    Volume v;
    ReadNotes notes;
    std::string error;
    // As the command reads it by default, its voxels in memory.
    ReadOptions options;
    if (argc == 3) options.volume = std::atoi(argv[2]);
    if (!readVolume(argv[1], options, &v, &notes, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int n[3] = {v.nx - 1, v.ny - 1, v.nz - 1};
    for (int corner = 0; corner < 8; ++corner) {
        const double index[3] = {double(corner & 1 ? n[0] : 0), double(corner & 2 ? n[1] : 0),
                                 double(corner & 4 ? n[2] : 0)};
        double at[3];
        voxelToPatient(v, index, at);
        std::printf("%.4f %.4f %.4f\n", at[0], at[1], at[2]);
    }
    std::printf("%g %g %g\n", voxelSpacing(v, 0), voxelSpacing(v, 1), voxelSpacing(v, 2));
    double least = 0, sum = 0, centre[3] = {0, 0, 0};
    for (size_t i = 0; i < storedVoxels(v); ++i)
        least = i == 0 ? voxelAt(v, i) : std::min(least, double(voxelAt(v, i)));
    for (int k = 0; k < v.nz; ++k)
        for (int j = 0; j < v.ny; ++j)
            for (int i = 0; i < v.nx; ++i) {
                const double w =
                    voxelAt(v, size_t(i) + size_t(v.nx) * (size_t(j) + size_t(v.ny) * k)) - least;
                if (!(w > 0)) continue;
                const double index[3] = {double(i), double(j), double(k)};
                double at[3];
                voxelToPatient(v, index, at);
                for (int c = 0; c < 3; ++c)
                    centre[c] += w * at[c];
                sum += w;
            }
    for (double& c : centre)
        c = sum > 0 ? c / sum : 0;
    std::printf("%.4f %.4f %.4f\n", centre[0], centre[1], centre[2]);
    return 0;
}
