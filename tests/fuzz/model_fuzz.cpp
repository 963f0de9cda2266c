// libFuzzer target for headmesh's model import through assimp. The first byte picks the
// format (OBJ, PLY, OFF, STL: those whose headers state counts, and the simplest); the rest is
// the file. An imported mesh must have finite points and triangles that index them. libFuzzer's
// malloc limit turns any allocation that the bytes do not justify into a failure.

#include "tests/fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kNames[] = {"m.obj", "m.ply", "m.off", "m.stl"};
    const std::string path = writeInput(data, size, kNames);
    if (path.empty()) return 0;
    TriangleMesh mesh;
    std::string error;
    bool ok = importMesh(path.c_str(), &mesh, &error);
    std::remove(path.c_str());
    if (!ok) {
        check(!error.empty(), "a refusal without a message");
        return 0;
    }
    check(!mesh.triangles.empty(), "a mesh without triangles");
    checkMesh(mesh);
    return 0;
}
