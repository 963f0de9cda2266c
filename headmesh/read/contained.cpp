#include "headmesh/read/contained.h"
#include "headmesh/tuning.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A socket whose reader has gone must give an error here, not SIGPIPE.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, size -= size_t(n);
    }
    return true;
}

void setMemoryBudget(uint64_t bytes) {
#if !HEADMESH_ADDRESS_SANITIZER
    rlimit budget{};
    getrlimit(RLIMIT_AS, &budget);
    budget.rlim_cur =
        budget.rlim_max == RLIM_INFINITY ? rlim_t(bytes) : std::min(rlim_t(bytes), budget.rlim_max);
    setrlimit(RLIMIT_AS, &budget);
#else
    (void)bytes; // the sanitizers' shadow memory needs terabytes of address space
#endif
}

void containChild(uint64_t memoryBudget) {
    // A library's own prints would reach the user's terminal.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO), dup2(null, STDERR_FILENO);
    setMemoryBudget(memoryBudget);
    // A crash ends the child at once by its signal, as in a plain build: a sanitizer build's
    // report on a library's crash would only hold up the parent's refusal.
    // So does an abort (GDCM's assertions): a fuzzer's handler would otherwise write the
    // parent's input as its own crash.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(signal, SIG_DFL);
    // The parent's handlers (removing a temporary output) are not the child's business.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_DFL);
}

namespace {

// Reads exactly `size` bytes, waiting until `deadline`; 1 when read, 0 at the end of the
// stream or an error, -1 when the time ran out.
int readExactly(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd w{fd, POLLIN, 0};
        const int ready = poll(&w, 1, int(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return 0;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n, size -= size_t(n);
    }
    return 1;
}

constexpr auto kForever = std::chrono::steady_clock::time_point::max();

[[noreturn]] void serveInChild(int fd, const Serve& serve) {
    containChild(RLIM_INFINITY);
    tuneProcess(ProcessRole::Child);
    for (;;) {
        uint64_t size = 0, budget = 0;
        if (readExactly(fd, &budget, sizeof budget, kForever) != 1) _exit(0);
        setMemoryBudget(budget);
        if (readExactly(fd, &size, sizeof size, kForever) != 1) _exit(0);
        std::string request(size, '\0');
        if (readExactly(fd, request.data(), size, kForever) != 1) _exit(0);
        const std::string answer = serve(request);
        const uint64_t length = answer.size();
        if (!writeAll(fd, &length, sizeof length) || !writeAll(fd, answer.data(), answer.size()))
            _exit(3);
    }
}

bool start(Helper* h) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    FileDescriptor mine(fds[0]), theirs(fds[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        mine.reset();
        serveInChild(theirs.get(), h->serve);
    }
    h->pid = child;
    h->socket = std::move(mine);
    return true;
}

} // namespace

bool startHelper(Helper* h) {
    return h->pid > 0 || start(h);
}

void stopHelper(Helper* h) {
    if (h->pid <= 0) return;
    h->socket.reset();
    kill(h->pid, SIGKILL);
    int status = 0;
    while (waitpid(h->pid, &status, 0) < 0 && errno == EINTR) {
    }
    h->ended = status;
    h->pid = -1;
}

Answer ask(Helper* h, const std::string& request, std::chrono::milliseconds limit,
           uint64_t memoryBudget, std::string* answer) {
    if (h->pid <= 0 && !start(h)) return Answer::CannotStart;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const uint64_t size = request.size();
    uint64_t length = 0;
    int got = 0;
    if (writeAll(h->socket.get(), &memoryBudget, sizeof memoryBudget) &&
        writeAll(h->socket.get(), &size, sizeof size) &&
        writeAll(h->socket.get(), request.data(), request.size()))
        got = readExactly(h->socket.get(), &length, sizeof length, deadline);
    if (got == 1) {
        answer->resize(length);
        got = readExactly(h->socket.get(), answer->data(), length, deadline);
    }
    if (got == 1) return Answer::Given;
    stopHelper(h);
    return got < 0 ? Answer::TimedOut : Answer::Crashed;
}
