/*
 * Opens input files by path and turns failures into messages through failWith. openRegularFile
 * makes the checks and returns a bare descriptor; openRegularStream and the path form of
 * firstBytes go through it and hand that descriptor to an owner that closes it. The text helpers
 * at the end touch no file.
 */
#include "headmesh/read/files.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string whyNotOpened(int error) {
    return error == ENOENT || error == ENOTDIR
               ? "does not exist"
               : std::string("cannot open: ") + std::strerror(error);
}

} // namespace

bool pathExists(const char* path, std::string* error) {
    struct stat st;
    return stat(path, &st) == 0 || failWith(error, path, whyNotOpened(errno));
}

int openRegularFile(const char* path, uint64_t* size, std::string* error) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer before fstat could refuse it.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failWith(error, path, whyNotOpened(errno));
        return -1;
    }
    // Zeroed so that S_ISDIR below reads a defined mode when fstat itself fails.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        failWith(error, path,
                 S_ISDIR(st.st_mode) ? "is a folder, not a file"
                                     : "is not a regular file (a FIFO, device or socket)");
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *size = uint64_t(st.st_size);
    return fd;
}

std::string firstBytes(int fd, size_t n) {
    std::string bytes(n, '\0');
    // pread leaves the file position alone, so a caller can still read fd from where it stood.
    const ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), n, 0);
    bytes.resize(got > 0 ? size_t(got) : 0);
    return bytes;
}

std::string firstBytes(const char* path, size_t n) {
    std::string ignored;
    uint64_t size = 0;
    FileDescriptor fd(openRegularFile(path, &size, &ignored));
    return firstBytes(fd.get(), n);
}

FileHandle openRegularStream(const char* path, uint64_t* size, std::string* error) {
    int fd = openRegularFile(path, size, error);
    if (fd < 0) return nullptr;
    FileHandle file(fdopen(fd, "rb"));
    // fdopen takes the descriptor over only when it succeeds; otherwise it must be closed here.
    if (!file) {
        ::close(fd);
        failWith(error, path, std::string("cannot open: ") + std::strerror(errno));
    }
    return file;
}

int FileDescriptor::reset() {
    int result = fd_ >= 0 ? ::close(fd_) : 0;
    // Makes a second reset, or the destructor, do nothing.
    fd_ = -1;
    return result;
}

std::string lowerCase(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    // For " x y ", a is 1 and b is 3, which keeps three characters.
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}
