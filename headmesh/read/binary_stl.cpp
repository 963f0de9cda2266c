// A binary STL read directly, its corners joined where they lie at one position, as assimp
// joins them: for `headmesh picture`, where assimp's import of a 200 000-triangle head (in its
// contained child) takes a second and this a tenth of it. Anything that is not exactly a
// binary STL (ASCII, a count that the size does not match) is left to importMesh.

#include "headmesh/read/files.h"
#include "headmesh/read/read.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <unistd.h>

namespace {

constexpr size_t kHeaderBytes = 84, kRecordBytes = 50;

struct PointHash {
    size_t operator()(const std::array<float, 3>& p) const {
        uint32_t b[3];
        std::memcpy(b, p.data(), sizeof b);
        return (size_t(b[0]) * 0x9E3779B97F4A7C15ull) ^ (size_t(b[1]) * 0xC2B2AE3D27D4EB4Full) ^
               size_t(b[2]);
    }
};

} // namespace

bool readBinaryStl(const char* path, TriangleMesh* mesh, std::string* error) {
    error->clear();
    uint64_t size = 0;
    FileDescriptor fd(openRegularFile(path, &size, error));
    if (fd.get() < 0) return false;
    std::string bytes(size_t(std::min<uint64_t>(size, kHeaderBytes)), '\0');
    if (size < kHeaderBytes ||
        pread(fd.get(), bytes.data(), bytes.size(), 0) != ssize_t(kHeaderBytes))
        return false;
    uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    // Only a file of exactly its stated records is taken; anything else is assimp's to judge.
    if (count == 0 || (size - kHeaderBytes) / kRecordBytes != count ||
        (size - kHeaderBytes) % kRecordBytes != 0)
        return false;
    bytes.resize(size_t(size) - kHeaderBytes);
    if (pread(fd.get(), bytes.data(), bytes.size(), kHeaderBytes) != ssize_t(bytes.size()))
        return failWith(error, path, "cannot read the mesh: the file could not be read whole");
    std::unordered_map<std::array<float, 3>, int32_t, PointHash> at;
    at.reserve(size_t(count));
    mesh->points.clear();
    mesh->triangles.assign(count, {0, 0, 0});
    for (uint32_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            std::array<float, 3> p;
            std::memcpy(p.data(), bytes.data() + size_t(t) * kRecordBytes + 12 + 12 * size_t(k),
                        12);
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                return failWith(error, path,
                                "cannot read the mesh: triangle " + std::to_string(t + 1) +
                                    " has a corner that is not a finite number");
            const auto [it, added] = at.try_emplace(p, int32_t(mesh->points.size()));
            if (added) mesh->points.push_back(p);
            mesh->triangles[t][size_t(k)] = it->second;
        }
    return true;
}
