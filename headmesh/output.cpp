// The output file, written so that nothing is ever half-replaced, clobbered or followed.

#include "headmesh/headmesh.h"
#include "mesh/mesh.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary file being written, for the signal handler; empty when there is none.
char gTemporary[4096];
volatile sig_atomic_t gHaveTemporary = 0;

void removeTemporaryAndDie(int signal) {
    // Only async-signal-safe calls: unlink, then die of the same signal.
    if (gHaveTemporary) unlink(gTemporary);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool fail(std::string* error, const std::string& path, const std::string& what) {
    *error = path + ": " + what;
    return false;
}

} // namespace

bool writeOutput(const TriangleMesh& mesh, const char* path, const Progress& progress,
                 std::string* error) {
    std::filesystem::path target(path);
    std::string folder = target.parent_path().string();
    if (folder.empty()) folder = ".";
    if (target.filename().empty()) return fail(error, path, "names a folder, not a file");
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return fail(error, path, "exists and is not a regular file");

    // A new file of a unique name beside the output: O_EXCL never opens an existing name, so a
    // link planted there is not followed, and two runs never share a temporary file.
    std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
    if (temporary.size() >= sizeof gTemporary) return fail(error, path, "the path is too long");
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    struct sigaction action = {}, previous[3];
    action.sa_handler = removeTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : kSignals)
        sigaddset(&block, s);
    // The name is recorded for the handler before a signal can find the file unrecorded.
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        std::memcpy(gTemporary, name.data(), name.size());
        gHaveTemporary = 1;
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &action, &previous[i]);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0)
        return fail(error, folder, std::string("cannot create a file: ") + std::strerror(errno));
    auto finish = [&](bool keep) {
        sigprocmask(SIG_BLOCK, &block, &old);
        if (!keep) unlink(name.data());
        gHaveTemporary = 0;
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &previous[i], nullptr);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    };

    // mkstemp makes the file private; the output gets the mode a new file normally gets.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    MeshStatus written = writeMesh(
        fd, path, reinterpret_cast<const float*>(mesh.points.data()), mesh.points.size(),
        reinterpret_cast<const int32_t*>(mesh.triangles.data()), mesh.triangles.size(), progress);
    if (::close(fd) != 0 && written.ok)
        written = {false, std::string(path) + ": cannot write: " + std::strerror(errno)};
    if (!written.ok) {
        finish(false);
        *error = written.message;
        return false;
    }
    // Whatever the viewer would refuse never takes the output's name.
    Mesh check;
    MeshStatus readable = readMeshFile(name.data(), &check);
    if (!readable.ok) {
        finish(false);
        return fail(error, path,
                    "the viewer would refuse the result, so it was not written (" +
                        readable.message + ")");
    }
    if (std::rename(name.data(), path) != 0) {
        int saved = errno;
        finish(false);
        return fail(error, path, std::string("cannot write: ") + std::strerror(saved));
    }
    finish(true);
    return true;
}
