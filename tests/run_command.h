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
