// libFuzzer target for the mesh loader. Every input goes through both ways in: the byte range
// (parseMesh) and a file read in chunks (readMeshFile on a memfd), and the file is also checked
// without keeping it (checkMeshFile). They must agree exactly, and an accepted mesh must
// satisfy every promise that the renderer relies on.

#include "mesh/mesh.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Aborting, rather than returning, makes libFuzzer report the current input as a crash and save
// it.
void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "mesh_fuzz: %s\n", what);
    std::abort();
}

// Compares representations, not values: 0.0 and -0.0 differ here, while two NaNs with the same
// bits match, which == on floats would get the other way round.
bool sameBits(const Point3& a, const Point3& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Holds for either way in. A refusal must carry a message and leave the mesh empty; an accepted
// mesh is numbered from 1, so entry 0 of both tables is a spare.
void checkMesh(const MeshStatus& status, const Mesh& mesh) {
    if (!status.ok) {
        check(!status.message.empty(), "a refusal without a message");
        check(mesh.vertexCount == 0 && mesh.faceCount == 0 && mesh.vertices.empty() &&
                  mesh.faces.empty(),
              "a refusal left a partial mesh");
        return;
    }
    check(mesh.vertexCount >= 0 && mesh.faceCount >= 0, "a negative count");
    // The tables have one entry more than the count because of the spare entry: 3 vertices need a
    // table of 4, with indices 1 to 3 valid.
    check(mesh.vertices.size() == size_t(mesh.vertexCount) + 1, "vertex table size");
    check(mesh.faces.size() == size_t(mesh.faceCount) + 1, "face table size");
    for (int32_t j = 1; j <= mesh.faceCount; ++j)
        for (int32_t index : mesh.faces[j].v)
            check(index >= 1 && index <= mesh.vertexCount, "a face index out of range");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One memory file serves every run in the process. Its /proc/self/fd path lets functions that
    // take a path open it, each open starting at offset 0.
    static char path[64];
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("dataTest.dat", MFD_CLOEXEC);
        check(fd >= 0, "memfd_create failed");
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }

    Mesh fromMemory;
    // The file's path is given as the name here too, so that a message quoting the name can still
    // be compared with the file's word for word.
    MeshStatus memoryStatus =
        parseMesh(reinterpret_cast<const char*>(data), size, path, &fromMemory);
    checkMesh(memoryStatus, fromMemory);

    // Emptied first, or a 10-byte input after a 100-byte one would keep 90 old bytes at its end.
    check(ftruncate(fd, 0) == 0, "ftruncate failed");
    check(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite failed");
    Mesh fromFile;
    MeshStatus fileStatus = readMeshFile(path, &fromFile);
    checkMesh(fileStatus, fromFile);

    MeshStatus checkStatus = checkMeshFile(path);
    check(checkStatus.ok == fileStatus.ok && checkStatus.message == fileStatus.message,
          "checking and loading the file disagree");

    check(memoryStatus.ok == fileStatus.ok, "memory and file disagree on acceptance");
    check(memoryStatus.message == fileStatus.message, "memory and file give different messages");
    // Both were refused with the same message, and checkMesh has found both meshes empty, so
    // nothing is left to compare.
    if (!memoryStatus.ok) return 0;
    check(fromMemory.vertexCount == fromFile.vertexCount &&
              fromMemory.faceCount == fromFile.faceCount,
          "memory and file give different counts");
    // Indexing the other mesh by this one's size is in range: the counts are equal and checkMesh
    // tied each table's size to its count. Vertices are compared from the spare entry 0, faces
    // from 1.
    for (size_t i = 0; i < fromMemory.vertices.size(); ++i)
        check(sameBits(fromMemory.vertices[i], fromFile.vertices[i]),
              "memory and file give different vertices");
    for (size_t j = 1; j < fromMemory.faces.size(); ++j)
        check(std::memcmp(&fromMemory.faces[j], &fromFile.faces[j], sizeof(Face)) == 0,
              "memory and file give different faces");
    return 0;
}
