// module_path: where a program finds a module (a shared object it loads only when needed):
// beside the program (the build tree), in the library folder it is installed with, and where
// this build made it (the tests and fuzzers of the build tree). Header-only; no OpenGL.

#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

// The places to try for the module `name`, in order: `libdir` is the install's library folder
// relative to its prefix, `built` the module's path in this build.
inline std::vector<std::string> moduleCandidates(const std::string& name, const char* libdir,
                                                 const char* built) {
    std::vector<std::string> candidates;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string folder =
            std::filesystem::path(std::string(self, size_t(n))).parent_path().string();
        candidates.push_back(folder + "/" + name);
        candidates.push_back(folder + "/../" + libdir + "/headmesh/" + name);
    }
    candidates.push_back(built);
    return candidates;
}
