// files: how headmesh opens what it is given and reports what is wrong with it. Every reader
// opens its input here (regular files only, never blocking on a FIFO), closes it through a
// guard on every path, and fails through failWith (types.h), so that each message has one shape:
// "FILE: what is wrong". No OpenGL, nothing printed.

#pragma once

#include "headmesh/read/read.h"
#include "headmesh/types.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// Opens `path` for reading when it is a regular file after links, without blocking on a FIFO;
// returns the descriptor, or -1 with *error set. *size gets the file's size.
int openRegularFile(const char* path, uint64_t* size, std::string* error);

// The first `n` bytes of the open file `fd`, or of the regular file at `path`: fewer if it is
// shorter, none if it cannot be read.
std::string firstBytes(int fd, size_t n);
std::string firstBytes(const char* path, size_t n);

// Closes a stdio stream when it goes out of scope.
struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, CloseFile>;

// The same as a stdio stream ("rb"), or null with *error set.
FileHandle openRegularStream(const char* path, uint64_t* size, std::string* error);

// Closes a descriptor when it goes out of scope, unless it was released.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes it now; the result of close(2), which reports a write that failed late.
    int reset();

  private:
    int fd_;
};

// Whether `text` ends with `end`, as a file name's extension is matched: lower-case `text`
// first where case does not matter.
inline bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Header text: lower case, and without the blanks and line ends around it.
std::string lowerCase(std::string s);
std::string trim(const std::string& s);
