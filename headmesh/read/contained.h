// contained: running a library that may crash, abort or hang on hostile input (assimp, GDCM)
// in a child process, so that its failure becomes a refusal instead of ending headmesh.
// Internal to headmesh's readers.
//
// A Helper is a forked child that serves requests one at a time over a socket: the parent
// sends a request, the child answers it, and a child that dies, exits or overruns its time is
// reported as such and stopped. The child's standard output and error go to /dev/null, and it
// runs under a memory budget (except under AddressSanitizer, whose shadow memory needs
// terabytes of address space).

#pragma once

#include "headmesh/read/files.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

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

// How many times longer a contained library takes in this build: AddressSanitizer's checks
// and its heap-allocated stack frames make a crashing import take up to three times as long.
constexpr int kContainedTimeScale = HEADMESH_ADDRESS_SANITIZER ? 3 : 1;

// Writes all of `size` bytes to `fd`; false when it cannot.
bool writeAll(int fd, const void* data, size_t size);

// In a child just forked: silences its output, sets the memory budget and lets a crash end it
// at once by its signal.
void containChild(uint64_t memoryBudget);

// Sets the memory budget of this process (the soft limit only, so that it can be raised
// again for the next request).
void setMemoryBudget(uint64_t bytes);

// Answers one request in the child; what it returns is sent back whole.
using Serve = std::function<std::string(const std::string& request)>;

struct Helper {
    pid_t pid = -1;
    FileDescriptor socket;
    Serve serve;
    int ended = 0; // how the last child ended (waitpid's status), once it has been stopped
};

enum class Answer { Given, Crashed, TimedOut, CannotStart };

// Sends `request` to the helper, starting it first if it is not running, and waits up to
// `limit` for the answer, which the child makes within `memoryBudget` bytes of address space.
// On anything but Given the child is stopped and reaped; the next request starts a new one.
Answer ask(Helper* helper, const std::string& request, std::chrono::milliseconds limit,
           uint64_t memoryBudget, std::string* answer);

// Starts the helper's child now, unless one runs; false when it cannot. A child is forked
// with this process as it is, locks and all: a lock that another thread held at that moment
// (the allocator's, the loader's) stays held in the child for ever. So a process forks only
// while it runs one thread: it starts its helpers before the threads that use them, and
// those threads never ask a helper whose child has ended.
bool startHelper(Helper* helper);

// Ends the helper's child, if one runs.
void stopHelper(Helper* helper);
