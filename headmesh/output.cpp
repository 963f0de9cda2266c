// The output file, written so that nothing is ever half-replaced, clobbered or followed.

#include "headmesh/headmesh.h"
#include "mesh/worker.h"
#include "mesh/mesh.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>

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

// The file's text, formatted a block of lines at a time by this thread and a second one: each
// takes the next block, formats it into its own buffer, and writes it when the blocks before
// it are written. Formatting the numbers is most of the work; writing is a copy.
struct TextWriter {
    int fd;
    const char* name;
    MeshTables tables;
    const Progress& progress;
    size_t blocks;
    std::atomic<size_t> nextToFormat{0};
    std::mutex mutex{};
    std::condition_variable turn{};
    size_t nextToWrite = 0; // guarded by mutex, as are the two below
    bool failed = false;
    MeshStatus status{};

    void run() {
        std::vector<char> buffer(kMeshBlockLines * kMeshLineRoom);
        const size_t lines = meshLineCount(tables);
        for (;;) {
            const size_t k = nextToFormat.fetch_add(1);
            if (k >= blocks) return;
            const size_t first = k * kMeshBlockLines;
            const size_t count = std::min(kMeshBlockLines, lines - first);
            const char* end = formatMeshLines(tables, first, count, buffer.data());
            std::unique_lock lock(mutex);
            turn.wait(lock, [&] { return nextToWrite == k || failed; });
            if (failed) return;
            // Only this thread's turn writes; the other formats meanwhile.
            lock.unlock();
            MeshStatus wrote = writeMeshText(fd, name, buffer.data(), end);
            if (wrote.ok && progress) progress(double(first + count) / double(lines));
            lock.lock();
            if (!wrote.ok) {
                failed = true;
                status = wrote;
            }
            nextToWrite = k + 1;
            turn.notify_all();
        }
    }
};

MeshStatus writeText(int fd, const char* name, const TriangleMesh& mesh, const Progress& progress) {
    const MeshTables tables{reinterpret_cast<const float*>(mesh.points.data()), mesh.points.size(),
                            reinterpret_cast<const int32_t*>(mesh.triangles.data()),
                            mesh.triangles.size()};
    MeshStatus finite = checkMeshPoints(tables, name);
    if (!finite.ok) return finite;
    const size_t lines = meshLineCount(tables);
    TextWriter writer{fd, name, tables, progress, (lines + kMeshBlockLines - 1) / kMeshBlockLines};
    {
        // Without a second thread, this one takes every block.
        Worker second(writer.blocks > 1 ? [&] { writer.run(); } : std::function<void()>());
        writer.run();
    }
    return writer.status;
}

} // namespace

bool writeOutput(const TriangleMesh& mesh, const char* path, const Progress& progress,
                 std::string* error, const std::function<void()>& meanwhile) {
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
    MeshStatus written = writeText(fd, path, mesh, progress);
    if (!written.ok) {
        ::close(fd);
        finish(false);
        *error = written.message;
        return false;
    }
    // Whatever the viewer would refuse never takes the output's name.
    MeshStatus readable;
    {
        // Replacing a file by rename makes the file system write the new one out first; the
        // second thread starts that while this one reads the file back.
        Worker second([&] {
            if (meanwhile) meanwhile();
            sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        });
        readable = checkMeshFile(name.data());
        if (!second.started() && meanwhile) meanwhile();
    }
    if (::close(fd) != 0 && readable.ok) {
        int saved = errno;
        finish(false);
        return fail(error, path, std::string("cannot write: ") + std::strerror(saved));
    }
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
