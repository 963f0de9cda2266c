// Reconstruction benchmark for headmesh: writes a 256^3 test volume as a NIfTI-1 file, or reads
// one and extracts its isosurface, reporting the best time and the peak memory of the process.
//
//   iso_bench write VOLUME.nii
//   iso_bench run VOLUME.nii LEVEL REPETITIONS
//
// bench/iso.sh runs it beside scikit-image's marching cubes on the same file.

#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/resource.h>

namespace {

constexpr int kSize = 256;

// A ball of radius 110 voxels filled with a gyroid of period 32: a closed outer surface and a
// large, intricate inner one, like bone with its spongy inside.
float field(int x, int y, int z) {
    const double c = kSize / 2.0, k = 2 * 3.14159265358979 / 32;
    double dx = x - c + 0.3, dy = y - c - 0.2, dz = z - c + 0.1;
    double ball = 110 - std::sqrt(dx * dx + dy * dy + dz * dz);
    double gyroid = std::sin(k * x) * std::cos(k * y) + std::sin(k * y) * std::cos(k * z) +
                    std::sin(k * z) * std::cos(k * x);
    return float(std::min(ball, 0.4 - std::fabs(gyroid)) * 100);
}

int write(const char* path) {
    std::string h(352, '\0');
    auto put = [&](size_t at, const void* p, size_t n) {
        h.replace(at, n, static_cast<const char*>(p), n);
    };
    int32_t size = 348;
    int16_t dims[8] = {3, kSize, kSize, kSize, 1, 1, 1, 1}, type = 16, bits = 32;
    float pixdim[4] = {1, 1, 1, 1}, offset = 352;
    put(0, &size, 4);
    put(40, dims, 16);
    put(70, &type, 2);
    put(72, &bits, 2);
    put(76, pixdim, 16);
    put(108, &offset, 4);
    put(344, "n+1", 4);
    std::ofstream out(path, std::ios::binary);
    out << h;
    std::vector<float> slice(size_t(kSize) * kSize);
    for (int z = 0; z < kSize; ++z) {
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                slice[size_t(y) * kSize + x] = field(x, y, z);
        out.write(reinterpret_cast<const char*>(slice.data()), std::streamsize(slice.size() * 4));
    }
    return out ? 0 : 1;
}

int run(const char* path, float level, int repetitions) {
    double best = 1e30;
    size_t points = 0, triangles = 0, voxels = 0;
    for (int r = 0; r < repetitions; ++r) {
        auto start = std::chrono::steady_clock::now();
        Volume volume;
        std::string error;
        ReadNotes notes;
        if (!readVolume(path, {}, &volume, &notes, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        TriangleMesh mesh = extractIsosurface(volume, level);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
        points = mesh.points.size();
        triangles = mesh.triangles.size();
        voxels = storedVoxels(volume);
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double mib = 1024.0 * 1024.0;
    std::printf("headmesh seconds=%.4f points=%zu triangles=%zu peak_mib=%.1f volume_mib=%.1f "
                "mesh_mib=%.1f\n",
                best, points, triangles, usage.ru_maxrss / 1024.0, voxels * 4 / mib,
                (points * 12 + triangles * 12) / mib);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    tuneProcess(ProcessRole::Command);
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) return write(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], std::strtof(argv[3], nullptr), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: iso_bench write VOLUME.nii | iso_bench run VOLUME.nii LEVEL N\n");
    return 2;
}
