// What headmesh's fuzz targets share: headmesh reads paths, so each input is written to a
// file of a private folder, its name chosen by the input's first byte; and a failed promise
// aborts, so that libFuzzer keeps the input.

#pragma once

#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"
#include "headmesh/tuning.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// The allocator the product runs, in the fuzzer as in headmesh.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tuneProcess(ProcessRole::Command);
    return 0;
}

inline void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// The rest of the input written to a file named names[data[0] % count]; empty on failure.
template <size_t count>
std::string writeInput(const uint8_t* data, size_t size, const char* const (&names)[count]) {
    static const std::string folder = [] {
        char pattern[] = "/tmp/headmesh_fuzz-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    const std::string path = folder + "/" + names[data[0] % count];
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    return path;
}

// Every point finite and every corner an index of a point.
inline void checkMesh(const TriangleMesh& mesh) {
    for (const auto& p : mesh.points)
        check(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]),
              "a point that is not finite");
    for (const auto& t : mesh.triangles)
        for (int32_t i : t)
            check(i >= 0 && size_t(i) < mesh.points.size(), "an index out of range");
}
