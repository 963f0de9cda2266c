// A command run as a user runs it, from the tests: its exit status, standard output and
// standard error. Shared by the tests of headmesh.

#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>

// How a command ended.
struct Outcome {
    int status; // the exit status, or 128 + the signal that ended it, as a shell reports it
    std::string out, err;
};

// The whole file, or an empty string when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `command` through the shell with nothing on standard input; its output and errors go
// through out.txt and err.txt in `dir`.
inline Outcome runCommand(const std::string& command, const std::string& dir) {
    int raw =
        std::system((command + " >" + dir + "/out.txt 2>" + dir + "/err.txt </dev/null").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), slurp(dir + "/out.txt"),
            slurp(dir + "/err.txt")};
}

#ifdef HEADMESH_BINARY
// headmesh with `args`, run from `dir`, where relative paths lie, as a user runs it. With
// `limited`, under a 60 s time limit and a 1 GiB address-space limit (except with the
// sanitizers, whose shadow memory needs terabytes of address space): what a hostile input must
// be refused within.
inline Outcome runHeadmesh(const std::string& args, const std::string& dir, bool limited = false) {
    std::string limits;
    if (limited) {
#if defined(__SANITIZE_ADDRESS__)
        limits = "timeout 60 ";
#else
        limits = "ulimit -v 1048576; timeout 60 ";
#endif
    }
    return runCommand("cd " + dir + " && " + limits + HEADMESH_BINARY + " " + args, dir);
}
#endif
