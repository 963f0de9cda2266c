// Meshes from other programs, through assimp, with the checks that a file from the web needs.

#include "headmesh/voxels.h"

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <chrono>
#include <unordered_map>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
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

// The scene through assimp, flattened into `out`, in this process.
bool importScene(const char* path, TriangleMesh* out, std::string* error);

// Some of assimp's readers crash, loop for ever or allocate without bound on malformed files
// (found by fuzzing and among the test models). The import therefore runs in a child process,
// under a memory budget and a time budget; a child that dies or overruns becomes a refusal,
// and its mesh comes back through a pipe.
constexpr uint64_t kMaxImportMemory = uint64_t(3) << 30;

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, size -= size_t(n);
    }
    return true;
}

[[noreturn]] void importInChild(const char* path, uint64_t fileSize, int out) {
    // assimp's own prints would reach the user's terminal.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO), dup2(null, STDERR_FILENO);
#if !HEADMESH_ADDRESS_SANITIZER
    // The sanitizers' shadow memory needs terabytes of address space; elsewhere, a budget of
    // 3 GiB or a hundred times the file, which assimp turns into an import error.
    rlimit budget{};
    budget.rlim_cur = budget.rlim_max =
        rlim_t(std::max<uint64_t>(kMaxImportMemory, 100 * fileSize));
    setrlimit(RLIMIT_AS, &budget);
#else
    (void)fileSize;
#endif
    // A reader's crash ends the child at once by its signal, as in a plain build: a sanitizer
    // build's report on a library's crash would only hold up the parent's refusal.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(signal, SIG_DFL);
    TriangleMesh mesh;
    std::string error;
    const uint64_t header[4] = {importScene(path, &mesh, &error), error.size(), mesh.points.size(),
                                mesh.triangles.size()};
    bool ok =
        writeAll(out, header, sizeof header) && writeAll(out, error.data(), error.size()) &&
        writeAll(out, mesh.points.data(), mesh.points.size() * sizeof(mesh.points[0])) &&
        writeAll(out, mesh.triangles.data(), mesh.triangles.size() * sizeof(mesh.triangles[0]));
    // No destructors, no leak report: the parent has what it needs.
    _exit(ok ? 0 : 3);
}

} // namespace

bool importMesh(const char* path, TriangleMesh* mesh, std::string* error) {
    uint64_t size = 0;
    int fd = openRegularFile(path, &size, error);
    if (fd < 0) return false;
    std::string wrong = checkCounts(fd, size);
    ::close(fd);
    if (!wrong.empty()) return failWith(error, path, "cannot read the mesh: " + wrong);

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Under a fuzzer the import stays in this process, where coverage is counted and crashes
    // and hangs are reported with their input.
    (void)size;
    return importScene(path, mesh, error);
#else
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return failWith(error, path, std::string("cannot read the mesh: ") + std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        ::close(fds[0]), ::close(fds[1]);
        return failWith(error, path, std::string("cannot read the mesh: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(fds[0]);
        importInChild(path, size, fds[1]);
    }
    ::close(fds[1]);
    // Ten seconds, and one more per megabyte: assimp reads tens of megabytes a second.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10 + size / 1000000);
    std::string bytes;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(std::min<int64_t>(left.count(), 1000))) < 0) {
            if (left.count() <= 0 || errno != EINTR) {
                timedOut = left.count() <= 0;
                break;
            }
            continue;
        }
        if (p.revents == 0) continue;
        char buffer[1 << 16];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut)
        return failWith(error, path, "cannot read the mesh: the import did not finish in time");
    if (WIFSIGNALED(status))
        return failWith(error, path,
                        std::string("cannot read the mesh: the importer failed on it (") +
                            strsignal(WTERMSIG(status)) + ")");
    uint64_t header[4];
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < sizeof header)
        return failWith(error, path, "cannot read the mesh: the importer failed on it");
    std::memcpy(header, bytes.data(), sizeof header);
    const uint64_t points = header[2] * sizeof(std::array<float, 3>);
    const uint64_t triangles = header[3] * sizeof(std::array<int32_t, 3>);
    if (header[1] > bytes.size() || points > bytes.size() || triangles > bytes.size() ||
        sizeof header + header[1] + points + triangles != bytes.size())
        return failWith(error, path, "cannot read the mesh: the importer failed on it");
    const char* at = bytes.data() + sizeof header;
    if (!header[0]) {
        *error = std::string(at, header[1]);
        return false;
    }
    at += header[1];
    TriangleMesh result;
    result.points.resize(header[2]);
    result.triangles.resize(header[3]);
    std::memcpy(result.points.data(), at, points);
    std::memcpy(result.triangles.data(), at + points, triangles);
    *mesh = std::move(result);
    return true;
#endif
}

namespace {

bool importScene(const char* path, TriangleMesh* mesh, std::string* error) {
    const aiScene* scene =
        aiImportFile(path, aiProcess_ValidateDataStructure | aiProcess_Triangulate |
                               aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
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

} // namespace
