// The output file, written so that nothing is ever half-replaced, clobbered or followed.

#include "headmesh/write/write.h"
#include "base/worker.h"
#include "mesh/mesh.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary files being written (the mesh, its record), for the signal handler.
char gTemporary[2][4096];
volatile sig_atomic_t gHaveTemporary[2] = {0, 0};

void removeTemporaryAndDie(int signal) {
    // Only async-signal-safe calls: unlink, then die of the same signal.
    for (int slot = 0; slot < 2; ++slot)
        if (gHaveTemporary[slot]) unlink(gTemporary[slot]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

// A new file of a unique name beside the output. O_EXCL never opens an existing name, so a
// link planted there is not followed, and two runs never share a temporary file. Until keep()
// it is removed when the guard ends, and by the signal handler if the process is interrupted.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        close();
        if (armed_) disarm(false);
    }

    // Creates ".NAME.XXXXXX" in `folder`, NAME being the file name of the output, `target`,
    // recorded for the signal handler in `slot` (0 the mesh, 1 its record, made after it).
    bool create(const std::string& folder, const std::filesystem::path& target, const char* path,
                std::string* error, int slot = 0);
    int fd() const { return fd_; }
    const char* name() const { return name_.data(); }
    // Closes the descriptor; the result of close(2), which reports a write that failed late.
    int close() {
        int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }
    // The file has taken the output's name: it is no longer removed.
    void keep() {
        close();
        disarm(true);
    }

  private:
    void disarm(bool kept);

    std::vector<char> name_;
    int fd_ = -1;
    bool armed_ = false; // the handlers are installed and the file is to be removed
    int slot_ = 0;
    struct sigaction previous_[3] = {};
    sigset_t block_{};
};

bool TemporaryFile::create(const std::string& folder, const std::filesystem::path& target,
                           const char* path, std::string* error, int slot) {
    std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
    if (temporary.size() >= sizeof gTemporary[0])
        return failWith(error, path, "the path is too long");
    slot_ = slot;
    name_.assign(temporary.begin(), temporary.end());
    name_.push_back('\0');
    struct sigaction action = {};
    action.sa_handler = removeTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    sigemptyset(&block_);
    for (int s : kSignals)
        sigaddset(&block_, s);
    // The name is recorded for the handler before a signal can find the file unrecorded.
    sigset_t old;
    sigprocmask(SIG_BLOCK, &block_, &old);
    fd_ = mkostemp(name_.data(), O_CLOEXEC);
    const int failure = errno;
    if (fd_ >= 0) {
        std::memcpy(gTemporary[slot_], name_.data(), name_.size());
        gHaveTemporary[slot_] = 1;
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &action, &previous_[i]);
        armed_ = true;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd_ < 0)
        return failWith(error, path,
                        "cannot write into its folder " + folder + ": " + std::strerror(failure));
    return true;
}

void TemporaryFile::disarm(bool kept) {
    sigset_t old;
    sigprocmask(SIG_BLOCK, &block_, &old);
    if (!kept) unlink(name_.data());
    gHaveTemporary[slot_] = 0;
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &previous_[i], nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    armed_ = false;
}

namespace {

// Whether the rename will replace a file. Renaming over a file makes the file system (ext4,
// and others that guard against a replaced file left empty by a crash) write the new one out
// first, so its write-out is then started early, beside the checks; a new name waits for
// nothing, and the disk is left to the kernel's own time.
bool replacesAFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Reads the written file back with the viewer's own checks, while the second thread runs
// `meanwhile` and, when `replacing`, starts the file's write-out to the disk.
MeshStatus readBack(const TemporaryFile& file, bool replacing,
                    const std::function<void()>& meanwhile) {
    const int fd = file.fd();
    Worker second([&] {
        if (meanwhile) meanwhile();
        if (replacing) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    });
    MeshStatus readable = checkMeshFile(file.name());
    if (!second.started() && meanwhile) meanwhile();
    return readable;
}

} // namespace

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;

bool openOutput(const char* given, bool withRecord, OutputFile* output, std::string* error) {
    struct stat st;
    std::string path = given;
    // A folder means the file in it that the viewer reads.
    if (stat(given, &st) == 0 && S_ISDIR(st.st_mode))
        path = (path.back() == '/' ? path : path + "/") + kMeshFileName;
    std::filesystem::path target(path);
    if (target.filename().empty()) return failWith(error, given, "names a folder, not a file");
    const std::string folder =
        target.has_parent_path() ? target.parent_path().string() : std::string(".");
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return failWith(error, path, "exists and is not a regular file");
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failWith(error, path, "its folder " + folder + " does not exist; create it first");
    // Whether the folder can be written to is found out by writing there: access() answers
    // yes to root for any folder, even on a read-only mount.
    auto temporary = std::make_unique<TemporaryFile>();
    if (!temporary->create(folder, target, path.c_str(), error)) return false;
    // mkstemp makes the file private; the output gets the mode a new file normally gets.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(temporary->fd(), 0666 & ~mask);
    if (withRecord) {
        // OUTPUT.json: each format's file has its own, which no run for another one touches.
        std::filesystem::path record = target;
        record += ".json";
        output->recordPath = record.string();
        if (stat(output->recordPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return failWith(error, output->recordPath, "exists and is not a regular file");
        auto recordTemporary = std::make_unique<TemporaryFile>();
        if (!recordTemporary->create(folder, record, output->recordPath.c_str(), error, 1))
            return false;
        fchmod(recordTemporary->fd(), 0666 & ~mask);
        output->recordTemporary = std::move(recordTemporary);
    }
    output->path = std::move(path);
    output->temporary = std::move(temporary);
    return true;
}

namespace {

// Writes all of `bytes`; false with errno set when the disk refuses.
bool writeWhole(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Writes the record and renames it into place: the last step before the mesh's own rename.
Status placeRecord(OutputFile* output, std::string* error) {
    if (!output->recordTemporary) return Status::Done;
    TemporaryFile& temporary = *output->recordTemporary;
    if (!writeWhole(temporary.fd(), output->record) || temporary.close() != 0 ||
        std::rename(temporary.name(), output->recordPath.c_str()) != 0) {
        failWith(error, output->recordPath, std::string("cannot write: ") + std::strerror(errno));
        return Status::CannotWrite;
    }
    temporary.keep();
    return Status::Done;
}

// The last steps of every write: a result that `verify` refused never takes the output's name;
// the record is placed, then the output renamed over the path.
Status replaceOutput(OutputFile* output, bool verified, const std::string& wrong,
                     std::string* error) {
    const char* path = output->path.c_str();
    if (!verified) {
        failWith(error, path, wrong + ", so it was not written");
        return Status::Internal;
    }
    if (Status s = placeRecord(output, error); s != Status::Done) return s;
    if (std::rename(output->temporary->name(), path) != 0) {
        failWith(error, path, std::string("cannot write: ") + std::strerror(errno));
        return Status::CannotWrite;
    }
    output->temporary->keep();
    return Status::Done;
}

} // namespace

Status writeOutput(OutputFile* output, const TriangleMesh& mesh, const Progress& progress,
                   std::string* error, const std::function<bool(std::string*)>& verify) {
    const char* path = output->path.c_str();
    TemporaryFile& temporary = *output->temporary;
    MeshStatus written =
        writeMesh(temporary.fd(), path, reinterpret_cast<const float*>(mesh.points.data()),
                  mesh.points.size(), reinterpret_cast<const int32_t*>(mesh.triangles.data()),
                  mesh.triangles.size(), progress);
    if (!written.ok) {
        failBecause(error, written.message);
        return Status::CannotWrite;
    }
    // Whatever the viewer would refuse, or the caller finds wrong, never takes the output's name.
    bool verified = true;
    std::string wrong;
    const MeshStatus readable =
        readBack(temporary, replacesAFile(path), [&] { verified = !verify || verify(&wrong); });
    if (temporary.close() != 0 && readable.ok) {
        failWith(error, path, std::string("cannot write: ") + std::strerror(errno));
        return Status::CannotWrite;
    }
    if (!readable.ok) {
        failWith(error, path,
                 "the viewer would refuse the result, so it was not written (" + readable.message +
                     ")");
        return Status::Internal;
    }
    return replaceOutput(output, verified, wrong, error);
}

Status writeBytes(OutputFile* output, const std::string& bytes, std::string* error,
                  const std::function<bool(std::string*)>& verify) {
    const char* path = output->path.c_str();
    TemporaryFile& temporary = *output->temporary;
    if (!writeWhole(temporary.fd(), bytes)) {
        failWith(error, path, std::string("cannot write: ") + std::strerror(errno));
        return Status::CannotWrite;
    }
    bool verified = true;
    std::string wrong;
    // What the disk gives back must be what was written, byte for byte.
    std::string back(bytes.size() + 1, '\0');
    size_t got = 0;
    {
        const bool replacing = replacesAFile(path);
        Worker second([&] {
            verified = !verify || verify(&wrong);
            if (replacing) sync_file_range(temporary.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        });
        for (ssize_t n;
             got < back.size() &&
             ((n = pread(temporary.fd(), back.data() + got, back.size() - got, off_t(got))) > 0 ||
              (n < 0 && errno == EINTR));)
            got += n > 0 ? size_t(n) : 0;
        if (!second.started()) verified = !verify || verify(&wrong);
    }
    if (temporary.close() != 0 || got != bytes.size() || back.compare(0, got, bytes) != 0) {
        failWith(error, path, "cannot write: the file does not read back as written");
        return Status::CannotWrite;
    }
    return replaceOutput(output, verified, wrong, error);
}

bool sameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
