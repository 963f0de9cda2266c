// libFuzzer target for headmesh's model import through assimp. The first byte picks the
// format (OBJ, PLY, OFF, STL: those whose headers state counts, and the simplest); the rest is
// the file. An imported mesh must have finite points and triangles that index them. libFuzzer's
// malloc limit turns any allocation that the bytes do not justify into a failure.

#include "headmesh/headmesh.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "model_fuzz: %s\n", what);
    std::abort();
}

std::string folder() {
    static std::string path = [] {
        char pattern[] = "/tmp/model_fuzz-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kNames[] = {"/m.obj", "/m.ply", "/m.off", "/m.stl"};
    const std::string path = folder() + kNames[data[0] % 4];
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    TriangleMesh mesh;
    std::string error;
    bool ok = importMesh(path.c_str(), &mesh, &error);
    std::remove(path.c_str());
    if (!ok) {
        check(!error.empty(), "a refusal without a message");
        return 0;
    }
    check(!mesh.triangles.empty(), "a mesh without triangles");
    for (const auto& p : mesh.points)
        check(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]),
              "a point that is not finite");
    for (const auto& t : mesh.triangles)
        for (int32_t i : t)
            check(i >= 0 && size_t(i) < mesh.points.size(), "an index out of range");
    return 0;
}
