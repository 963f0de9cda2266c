// Meshes from other programs, through assimp, with the checks that a file from the web needs.

#include "headmesh/voxels.h"

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define HEADMESH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEADMESH_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef HEADMESH_ADDRESS_SANITIZER
#define HEADMESH_ADDRESS_SANITIZER 0
#endif

namespace {

// The first `n` bytes of the file (fewer if it is shorter).
std::string head(int fd, size_t n) {
    std::string text(n, '\0');
    ssize_t got = pread(fd, text.data(), n, 0);
    text.resize(got > 0 ? size_t(got) : 0);
    return text;
}

// assimp sizes its tables from the counts in a header before it reads the elements, so a
// small file that claims billions of them would cost gigabytes before failing. Each element
// takes some bytes at least; counts that the file is too small to hold are refused here.
// Returns an empty string, or what is wrong.
std::string checkCounts(int fd, uint64_t size) {
    std::string text = head(fd, 1 << 16);
    std::vector<std::string> words;
    auto wordsOf = [&](size_t from, size_t to) {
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
    };
    auto number = [](const std::string& w, uint64_t* out) {
        auto r = std::from_chars(w.data(), w.data() + w.size(), *out);
        return r.ec == std::errc() && r.ptr == w.data() + w.size();
    };
    auto claim = [&](const char* what, uint64_t count, uint64_t bytesEach, uint64_t room) {
        if (count > room / std::max<uint64_t>(bytesEach, 1))
            return "the header claims " + std::to_string(count) + " " + what + ", more than its " +
                   std::to_string(size) + " bytes can hold";
        return std::string();
    };
    // OFF: "OFF", then the vertex, face and edge counts; a vertex takes at least "0 0 0\n",
    // a face "3 0 0 0\n".
    if (text.rfind("OFF", 0) == 0 || text.rfind("COFF", 0) == 0 || text.rfind("NOFF", 0) == 0) {
        std::vector<std::string> w = wordsOf(0, std::min<size_t>(text.size(), 4096));
        size_t at = 1;
        while (at < w.size() && w[at][0] == '#')
            ++at;
        uint64_t vertices = 0, faces = 0;
        if (at + 1 < w.size() && number(w[at], &vertices) && number(w[at + 1], &faces)) {
            std::string wrong = claim("vertices", vertices, 6, size);
            if (wrong.empty()) wrong = claim("faces", faces, 8, size);
            if (wrong.empty() && vertices * 6 + faces * 8 > size)
                wrong = "the header claims " + std::to_string(vertices) + " vertices and " +
                        std::to_string(faces) + " faces, more than its " + std::to_string(size) +
                        " bytes can hold";
            return wrong;
        }
        return "";
    }
    // PLY: the header's elements, each with its properties; in binary each property takes
    // its type's size (a list at least its count), in ASCII at least two bytes.
    if (text.rfind("ply", 0) == 0) {
        size_t end = text.find("end_header");
        if (end == std::string::npos) return "";
        std::vector<std::string> w = wordsOf(0, end);
        bool binary = false;
        uint64_t total = 0;
        uint64_t count = 0, each = 0;
        std::string element;
        auto close = [&]() -> std::string {
            if (element.empty()) return "";
            std::string wrong =
                claim((element + " elements").c_str(), count, std::max<uint64_t>(each, 1), size);
            if (!wrong.empty()) return wrong;
            total += count * std::max<uint64_t>(each, 1);
            if (total > size)
                return "the header claims more elements than its " + std::to_string(size) +
                       " bytes can hold";
            return "";
        };
        auto typeSize = [&](const std::string& t) -> uint64_t {
            if (!binary) return 2;
            if (t == "char" || t == "uchar" || t == "int8" || t == "uint8") return 1;
            if (t == "short" || t == "ushort" || t == "int16" || t == "uint16") return 2;
            if (t == "double" || t == "float64") return 8;
            return 4;
        };
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i] == "format" && i + 1 < w.size()) {
                binary = w[i + 1] != "ascii";
            } else if (w[i] == "element" && i + 2 < w.size()) {
                std::string wrong = close();
                if (!wrong.empty()) return wrong;
                element = w[i + 1];
                each = 0;
                if (!number(w[i + 2], &count)) count = 0;
            } else if (w[i] == "property" && i + 2 < w.size()) {
                each += w[i + 1] == "list" ? typeSize(w[i + 2]) : typeSize(w[i + 1]);
            }
        }
        return close();
    }
    return "";
}

const char* kNoFinite = "coordinates must be finite numbers";

// Some of assimp's parsers loop for ever on a malformed file, or allocate far more than the
// file could describe. An import therefore runs under a time budget, after which the command
// ends with a message, and (outside sanitizer builds, whose shadow memory needs terabytes of
// address space) under a memory budget, which assimp turns into an import error.
char gTimeoutMessage[4200];
size_t gTimeoutLength = 0;
int gTimeoutFd = STDERR_FILENO; // standard error as it was before the import silenced it

void importTookTooLong(int) {
    // Only async-signal-safe calls.
    ssize_t ignored = ::write(gTimeoutFd, gTimeoutMessage, gTimeoutLength);
    (void)ignored;
    _exit(1);
}

struct ImportBudget {
    struct sigaction previousAction {};
    rlimit previousLimit{};
    bool limited = false;

    ImportBudget(const char* path, uint64_t fileSize, int savedErr) {
        gTimeoutLength = size_t(std::snprintf(
            gTimeoutMessage, sizeof gTimeoutMessage,
            "headmesh: %s: cannot read the mesh: the import did not finish in time\n", path));
        gTimeoutLength = std::min(gTimeoutLength, sizeof gTimeoutMessage - 1);
        gTimeoutFd = savedErr >= 0 ? savedErr : STDERR_FILENO;
        struct sigaction action = {};
        action.sa_handler = importTookTooLong;
        sigaction(SIGALRM, &action, &previousAction);
        // Ten seconds, and one more per megabyte: assimp reads tens of megabytes a second.
        alarm(unsigned(10 + fileSize / 1000000));
#if !HEADMESH_ADDRESS_SANITIZER
        limitMemory(fileSize);
#endif
    }
    void limitMemory(uint64_t fileSize) {
        // What the process has mapped now, plus 2 GiB and a hundred times the file.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages <= 0 || getrlimit(RLIMIT_AS, &previousLimit) != 0) return;
        rlimit budget = previousLimit;
        const uint64_t want = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE)) +
                              (uint64_t(2) << 30) + 100 * fileSize;
        if (budget.rlim_cur != RLIM_INFINITY && budget.rlim_cur <= want) return;
        budget.rlim_cur = rlim_t(want);
        limited = setrlimit(RLIMIT_AS, &budget) == 0;
    }
    ~ImportBudget() {
        alarm(0);
        sigaction(SIGALRM, &previousAction, nullptr);
        if (limited) setrlimit(RLIMIT_AS, &previousLimit);
    }
};

} // namespace

bool importMesh(const char* path, TriangleMesh* mesh, std::string* error) {
    uint64_t size = 0;
    int fd = openRegularFile(path, &size, error);
    if (fd < 0) return false;
    std::string wrong = checkCounts(fd, size);
    ::close(fd);
    if (!wrong.empty()) return failWith(error, path, "cannot read the mesh: " + wrong);

    // Some of assimp's parsers print to standard output or error on their own; the user hears
    // from us instead.
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        ::close(null);
    }
    const aiScene* scene = nullptr;
    {
        ImportBudget budget(path, size, savedErr);
        scene = aiImportFile(path, aiProcess_ValidateDataStructure | aiProcess_Triangulate |
                                       aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (savedOut >= 0) dup2(savedOut, STDOUT_FILENO), ::close(savedOut);
    if (savedErr >= 0) dup2(savedErr, STDERR_FILENO), ::close(savedErr);
    if (!scene || !scene->mRootNode)
        return failWith(error, path, std::string("cannot read the mesh: ") + aiGetErrorString());
    // Every mesh of every node, with the node's transform; an explicit stack, since a file
    // may nest its nodes deeper than the call stack would allow.
    TriangleMesh out;
    std::vector<std::pair<const aiNode*, aiMatrix4x4>> todo = {{scene->mRootNode, aiMatrix4x4()}};
    bool finite = true;
    std::string where;
    while (!todo.empty() && finite) {
        auto [node, parent] = todo.back();
        todo.pop_back();
        const aiMatrix4x4 transform = parent * node->mTransformation;
        for (unsigned m = 0; m < node->mNumMeshes && finite; ++m) {
            if (!node->mMeshes || node->mMeshes[m] >= scene->mNumMeshes) continue;
            const aiMesh* part = scene->mMeshes[node->mMeshes[m]];
            if (!part || !part->mVertices) continue;
            const int32_t base = int32_t(out.points.size());
            for (unsigned i = 0; i < part->mNumVertices; ++i) {
                const aiVector3D raw = part->mVertices[i];
                aiVector3D p = transform * raw;
                auto finitePoint = [](aiVector3D q) {
                    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
                };
                if (!finitePoint(p)) {
                    const bool own = !finitePoint(raw);
                    const aiVector3D shown = own ? raw : p;
                    char text[200];
                    std::snprintf(text, sizeof text, "vertex %u of mesh %u %s (%g, %g, %g)", i + 1,
                                  node->mMeshes[m] + 1,
                                  own ? "is" : "becomes, under its node's transform,",
                                  double(shown.x), double(shown.y), double(shown.z));
                    where = text;
                    finite = false;
                    break;
                }
                out.points.push_back({p.x, p.y, p.z});
            }
            for (unsigned f = 0; f < part->mNumFaces && finite; ++f) {
                const aiFace& face = part->mFaces[f];
                if (face.mNumIndices != 3 || !face.mIndices) continue;
                if (face.mIndices[0] >= part->mNumVertices ||
                    face.mIndices[1] >= part->mNumVertices ||
                    face.mIndices[2] >= part->mNumVertices)
                    continue;
                out.triangles.push_back({base + int32_t(face.mIndices[0]),
                                         base + int32_t(face.mIndices[1]),
                                         base + int32_t(face.mIndices[2])});
            }
        }
        for (unsigned c = 0; c < node->mNumChildren; ++c)
            if (node->mChildren && node->mChildren[c])
                todo.push_back({node->mChildren[c], transform});
    }
    aiReleaseImport(scene);
    if (!finite) return failWith(error, path, std::string(kNoFinite) + ", but " + where);
    if (out.triangles.empty()) return failWith(error, path, "the file holds no triangles");

    // Files that list each triangle's corners separately (STL) share no vertex yet.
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
    seen.reserve(out.points.size());
    std::vector<int32_t> joined(out.points.size());
    TriangleMesh unique;
    for (size_t i = 0; i < out.points.size(); ++i) {
        auto [it, added] = seen.emplace(out.points[i], int32_t(unique.points.size()));
        if (added) unique.points.push_back(out.points[i]);
        joined[i] = it->second;
    }
    std::vector<char> used(unique.points.size(), 0);
    for (auto t : out.triangles) {
        for (int32_t& v : t)
            v = joined[size_t(v)];
        unique.triangles.push_back(t);
        for (int32_t v : t)
            used[size_t(v)] = 1;
    }
    // Drop the vertices that no triangle uses.
    std::vector<int32_t> index(unique.points.size(), -1);
    TriangleMesh result;
    for (size_t i = 0; i < unique.points.size(); ++i)
        if (used[i]) {
            index[i] = int32_t(result.points.size());
            result.points.push_back(unique.points[i]);
        }
    for (auto t : unique.triangles)
        result.triangles.push_back({index[size_t(t[0])], index[size_t(t[1])], index[size_t(t[2])]});
    *mesh = std::move(result);
    return true;
}
