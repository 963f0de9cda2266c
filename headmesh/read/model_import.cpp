// Meshes from other programs, through assimp, with the checks that a file from the web needs.

#include "headmesh/read/contained.h"
#include "headmesh/read/files.h"
#include "headmesh/read/voxels.h"

#include <archive.h>
#include <archive_entry.h>
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <chrono>
#include <unordered_map>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every failure of the import has this one shape.
bool cannotRead(std::string* error, const char* path, const std::string& why) {
    return failWith(error, path, "cannot read the mesh: " + why);
}

// The blank-separated words of text[from, to).
std::vector<std::string> wordsOf(const std::string& text, size_t from, size_t to) {
    std::vector<std::string> w;
    size_t i = from;
    while (i < to) {
        while (i < to && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t j = i;
        while (j < to && !std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        if (j > i) w.push_back(text.substr(i, j - i));
        i = j;
    }
    return w;
}

// What is wrong when `count` elements of at least `bytesEach` bytes cannot fit in a file of
// `size` bytes; empty when they can.
std::string claim(const std::string& what, uint64_t count, uint64_t bytesEach, uint64_t size) {
    if (count > size / std::max<uint64_t>(bytesEach, 1))
        return "the header claims " + std::to_string(count) + " " + what + ", more than its " +
               std::to_string(size) + " bytes can hold";
    return "";
}

// OFF: "OFF", then the vertex, face and edge counts; a vertex takes at least "0 0 0\n", a face
// "3 0 0 0\n".
std::string checkOffCounts(const std::string& text, uint64_t size) {
    std::vector<std::string> w = wordsOf(text, 0, std::min<size_t>(text.size(), 4096));
    size_t at = 1;
    while (at < w.size() && w[at][0] == '#')
        ++at;
    uint64_t vertices = 0, faces = 0;
    if (at + 1 >= w.size() || !parseNumber(w[at], &vertices) || !parseNumber(w[at + 1], &faces))
        return "";
    std::string wrong = claim("vertices", vertices, 6, size);
    if (wrong.empty()) wrong = claim("faces", faces, 8, size);
    if (wrong.empty() && vertices * 6 + faces * 8 > size)
        wrong = "the header claims " + std::to_string(vertices) + " vertices and " +
                std::to_string(faces) + " faces, more than its " + std::to_string(size) +
                " bytes can hold";
    return wrong;
}

// PLY: the header's elements, each with its properties; in binary each property takes its
// type's size (a list at least its count), in ASCII at least two bytes.
struct PlyTally {
    uint64_t size = 0;
    bool binary = false;
    uint64_t total = 0, count = 0, each = 0;
    std::string element{};

    uint64_t typeSize(const std::string& t) const {
        if (!binary) return 2;
        if (t == "char" || t == "uchar" || t == "int8" || t == "uint8") return 1;
        if (t == "short" || t == "ushort" || t == "int16" || t == "uint16") return 2;
        if (t == "double" || t == "float64") return 8;
        return 4;
    }
    // Adds the element being described; what is wrong, if anything.
    std::string close() {
        if (element.empty()) return "";
        std::string wrong = claim(element + " elements", count, std::max<uint64_t>(each, 1), size);
        if (!wrong.empty()) return wrong;
        total += count * std::max<uint64_t>(each, 1);
        if (total > size)
            return "the header claims more elements than its " + std::to_string(size) +
                   " bytes can hold";
        return "";
    }
};

std::string checkPlyCounts(const std::string& text, uint64_t size) {
    size_t end = text.find("end_header");
    if (end == std::string::npos) return "";
    std::vector<std::string> w = wordsOf(text, 0, end);
    PlyTally ply{.size = size};
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "format" && i + 1 < w.size()) {
            ply.binary = w[i + 1] != "ascii";
        } else if (w[i] == "element" && i + 2 < w.size()) {
            std::string wrong = ply.close();
            if (!wrong.empty()) return wrong;
            ply.element = w[i + 1];
            ply.each = 0;
            if (!parseNumber(w[i + 2], &ply.count)) ply.count = 0;
        } else if (w[i] == "property" && i + 2 < w.size()) {
            ply.each += w[i + 1] == "list" ? ply.typeSize(w[i + 2]) : ply.typeSize(w[i + 1]);
        }
    }
    return ply.close();
}

// assimp sizes its tables from the counts in a header before it reads the elements, so a
// small file that claims billions of them would cost gigabytes before failing. Each element
// takes some bytes at least; counts that the file is too small to hold are refused here.
// Returns an empty string, or what is wrong.
std::string checkCounts(int fd, uint64_t size) {
    std::string text = firstBytes(fd, 1 << 16);
    if (text.rfind("OFF", 0) == 0 || text.rfind("COFF", 0) == 0 || text.rfind("NOFF", 0) == 0)
        return checkOffCounts(text, size);
    if (text.rfind("ply", 0) == 0) return checkPlyCounts(text, size);
    return "";
}

const char* kNoFinite = "coordinates must be finite numbers";

// The scene through assimp, flattened into `out`, in this process.
bool importScene(const char* path, TriangleMesh* out, std::string* error);

// Some of assimp's readers crash, loop for ever or allocate without bound on malformed files
// (found by fuzzing and among the test models). The import therefore runs in the contained
// child (contained.h), under a memory budget and a time budget; a child that dies or overruns
// becomes a refusal, and its mesh comes back as the answer.
constexpr uint64_t kMaxImportMemory = uint64_t(3) << 30;

// The child's answer: whether the import succeeded, its message, the points and triangles.
std::string encodeImport(bool ok, const std::string& error, const TriangleMesh& mesh) {
    const uint64_t header[4] = {ok, error.size(), mesh.points.size(), mesh.triangles.size()};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes += error;
    bytes.append(reinterpret_cast<const char*>(mesh.points.data()),
                 mesh.points.size() * sizeof(mesh.points[0]));
    bytes.append(reinterpret_cast<const char*>(mesh.triangles.data()),
                 mesh.triangles.size() * sizeof(mesh.triangles[0]));
    return bytes;
}

// The child's message and mesh, checked against the sizes it sent with them.
bool decodeImport(const char* path, const std::string& bytes, TriangleMesh* mesh,
                  std::string* error) {
    uint64_t header[4];
    if (bytes.size() < sizeof header) return cannotRead(error, path, "the importer failed on it");
    std::memcpy(header, bytes.data(), sizeof header);
    const uint64_t points = header[2] * sizeof(std::array<float, 3>);
    const uint64_t triangles = header[3] * sizeof(std::array<int32_t, 3>);
    if (header[1] > bytes.size() || points > bytes.size() || triangles > bytes.size() ||
        sizeof header + header[1] + points + triangles != bytes.size())
        return cannotRead(error, path, "the importer failed on it");
    const char* at = bytes.data() + sizeof header;
    if (!header[0]) {
        // The child's reason, made by failWith there.
        return failBecause(error, std::string(at, header[1]));
    }
    at += header[1];
    TriangleMesh result;
    result.points.resize(header[2]);
    result.triangles.resize(header[3]);
    std::memcpy(result.points.data(), at, points);
    std::memcpy(result.triangles.data(), at + points, triangles);
    *mesh = std::move(result);
    return true;
}

// The import in the contained child, whose budget is 3 GiB or a hundred times the file (which
// assimp turns into an import error), and whose time is ten seconds and one more per megabyte
// (assimp reads tens of megabytes a second).
bool importContained(const char* path, uint64_t size, TriangleMesh* mesh, std::string* error) {
    Helper helper;
    helper.serve = [](const std::string& request) {
        TriangleMesh imported;
        std::string why;
        const bool ok = importScene(request.c_str(), &imported, &why);
        return encodeImport(ok, why, imported);
    };
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Under a fuzzer the import stays in this process, where coverage is counted and crashes
    // and hangs are reported with their input; its answer comes back the same way.
    (void)size;
    return decodeImport(path, helper.serve(path), mesh, error);
#else
    std::string answer;
    const Answer a =
        ask(&helper, path, kContainedTimeScale * std::chrono::seconds(10 + size / 1000000),
            std::max<uint64_t>(kMaxImportMemory, 100 * size), &answer);
    stopHelper(&helper);
    switch (a) {
    case Answer::Given:
        return decodeImport(path, answer, mesh, error);
    case Answer::TimedOut:
        return cannotRead(error, path, "the import did not finish in time");
    case Answer::CannotStart:
        return cannotRead(error, path, "cannot start a process to import it");
    case Answer::Crashed:
        break;
    }
    if (WIFSIGNALED(helper.ended))
        return cannotRead(error, path,
                          std::string("the importer failed on it (") +
                              strsignal(WTERMSIG(helper.ended)) + ")");
    return cannotRead(error, path, "the importer failed on it");
#endif
}

} // namespace

bool importMesh(const char* path, TriangleMesh* mesh, std::string* error) {
    uint64_t size = 0;
    std::string wrong;
    {
        FileDescriptor fd(openRegularFile(path, &size, error));
        if (fd.get() < 0) return false;
        wrong = checkCounts(fd.get(), size);
    }
    if (!wrong.empty()) return cannotRead(error, path, wrong);
    return importContained(path, size, mesh, error);
}

namespace {

bool finitePoint(aiVector3D q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

// One mesh of the scene (number `number`, from 0) under its node's transform, appended to
// *out; false with *where set at its first point that is not finite.
bool appendPart(const aiMesh* part, unsigned number, const aiMatrix4x4& transform,
                TriangleMesh* out, std::string* where) {
    const int32_t base = int32_t(out->points.size());
    for (unsigned i = 0; i < part->mNumVertices; ++i) {
        const aiVector3D raw = part->mVertices[i];
        aiVector3D p = transform * raw;
        if (!finitePoint(p)) {
            const bool own = !finitePoint(raw);
            const aiVector3D shown = own ? raw : p;
            char text[200];
            std::snprintf(text, sizeof text, "vertex %u of mesh %u %s (%g, %g, %g)", i + 1,
                          number + 1, own ? "is" : "becomes, under its node's transform,",
                          double(shown.x), double(shown.y), double(shown.z));
            *where = text;
            return false;
        }
        out->points.push_back({p.x, p.y, p.z});
    }
    for (unsigned f = 0; f < part->mNumFaces; ++f) {
        const aiFace& face = part->mFaces[f];
        if (face.mNumIndices != 3 || !face.mIndices) continue;
        if (face.mIndices[0] >= part->mNumVertices || face.mIndices[1] >= part->mNumVertices ||
            face.mIndices[2] >= part->mNumVertices)
            continue;
        out->triangles.push_back({base + int32_t(face.mIndices[0]),
                                  base + int32_t(face.mIndices[1]),
                                  base + int32_t(face.mIndices[2])});
    }
    return true;
}

// Every mesh of every node, with the node's transform; an explicit stack, since a file may
// nest its nodes deeper than the call stack would allow.
bool flattenScene(const aiScene* scene, TriangleMesh* out, std::string* where) {
    std::vector<std::pair<const aiNode*, aiMatrix4x4>> todo = {{scene->mRootNode, aiMatrix4x4()}};
    while (!todo.empty()) {
        auto [node, parent] = todo.back();
        todo.pop_back();
        const aiMatrix4x4 transform = parent * node->mTransformation;
        for (unsigned m = 0; m < node->mNumMeshes; ++m) {
            if (!node->mMeshes || node->mMeshes[m] >= scene->mNumMeshes) continue;
            const aiMesh* part = scene->mMeshes[node->mMeshes[m]];
            if (!part || !part->mVertices) continue;
            if (!appendPart(part, node->mMeshes[m], transform, out, where)) return false;
        }
        for (unsigned c = 0; c < node->mNumChildren; ++c)
            if (node->mChildren && node->mChildren[c])
                todo.push_back({node->mChildren[c], transform});
    }
    return true;
}

// Makes vertices at the same place one: files that list each triangle's corners separately
// (STL) share no vertex yet.
void joinIdenticalPoints(TriangleMesh* mesh) {
    struct Hash {
        size_t operator()(const std::array<float, 3>& p) const {
            // + 0.0f: -0 and 0 compare equal, so they must hash alike.
            const float q[3] = {p[0] + 0.0f, p[1] + 0.0f, p[2] + 0.0f};
            uint32_t b[3];
            std::memcpy(b, q, sizeof b);
            return size_t(b[0]) * 73856093u ^ size_t(b[1]) * 19349663u ^ size_t(b[2]) * 83492791u;
        }
    };
    std::unordered_map<std::array<float, 3>, int32_t, Hash> seen;
    seen.reserve(mesh->points.size());
    std::vector<int32_t> joined(mesh->points.size());
    MeshPoints unique;
    for (size_t i = 0; i < mesh->points.size(); ++i) {
        auto [it, added] = seen.emplace(mesh->points[i], int32_t(unique.size()));
        if (added) unique.push_back(mesh->points[i]);
        joined[i] = it->second;
    }
    for (auto& t : mesh->triangles)
        for (int32_t& v : t)
            v = joined[size_t(v)];
    mesh->points = std::move(unique);
}

bool importScene(const char* path, TriangleMesh* mesh, std::string* error) {
    const aiScene* scene =
        aiImportFile(path, aiProcess_ValidateDataStructure | aiProcess_Triangulate |
                               aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
    if (!scene || !scene->mRootNode) return cannotRead(error, path, aiGetErrorString());
    TriangleMesh out;
    std::string where;
    const bool finite = flattenScene(scene, &out, &where);
    aiReleaseImport(scene);
    if (!finite) return failWith(error, path, std::string(kNoFinite) + ", but " + where);
    if (out.triangles.empty()) return failWith(error, path, "the file holds no triangles");
    joinIdenticalPoints(&out);
    *mesh = std::move(out);
    return true;
}

} // namespace

std::string meshFileSpace(const char* path) {
    // headmesh writes its label in the first bytes of the file, or of a 3MF's model part.
    constexpr size_t kLabelWithin = 4096;
    std::string head;
    if (endsWith(path, ".3mf") || endsWith(path, ".3MF")) {
        std::unique_ptr<archive, decltype(&archive_read_free)> zip(archive_read_new(),
                                                                   archive_read_free);
        archive_read_support_format_zip(zip.get());
        archive_entry* entry = nullptr;
        if (archive_read_open_filename(zip.get(), path, 1 << 16) != ARCHIVE_OK) return "";
        while (archive_read_next_header(zip.get(), &entry) == ARCHIVE_OK) {
            if (std::string_view(archive_entry_pathname(entry)) != "3D/3dmodel.model") continue;
            head.resize(kLabelWithin);
            const la_ssize_t n = archive_read_data(zip.get(), head.data(), head.size());
            head.resize(n > 0 ? size_t(n) : 0);
            break;
        }
    } else {
        head = firstBytes(path, kLabelWithin);
    }
    const size_t at = head.find("SPACE=");
    if (at == std::string::npos) return "";
    for (const char* space : {"LPS", "RAS", "MODEL"})
        if (head.compare(at + 6, std::strlen(space), space) == 0) return space;
    return "";
}
