// The loading of the DICOM parser module (dicom_parse.cpp, with GDCM) in the contained child
// that asks for a parse: the program itself never carries GDCM, whose dictionary costs every
// start-up tens of milliseconds, and several times that under AddressSanitizer.

#include "headmesh/read/dicom.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using AnswerFunction = void (*)(const char* request, size_t size, std::string* answer);

// Where the module may be: beside the program (the build tree), in the library folder it is
// installed with, and where this build made it (the tests and fuzzers of the build tree).
std::vector<std::string> moduleCandidates() {
    std::vector<std::string> candidates;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string folder =
            std::filesystem::path(std::string(self, size_t(n))).parent_path().string();
        candidates.push_back(folder + "/" + kDicomModuleName);
        candidates.push_back(folder + "/../" HEADMESH_LIBDIR "/headmesh/" + kDicomModuleName);
    }
    candidates.push_back(HEADMESH_DICOM_MODULE_BUILT);
    return candidates;
}

// The first module whose token matches this program's; null when none is found.
AnswerFunction loadParser() {
    for (const std::string& path : moduleCandidates()) {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        auto token = reinterpret_cast<const char* (*)()>(dlsym(module, "headmeshDicomToken"));
        auto answer = reinterpret_cast<AnswerFunction>(dlsym(module, "headmeshAnswerDicom"));
        if (token && answer && std::string_view(token()) == kDicomToken) return answer;
        dlclose(module);
    }
    return nullptr;
}

} // namespace

std::string answerDicomRequest(const std::string& request) {
    // Loaded once, in the contained child that asks: the program itself never carries GDCM,
    // whose dictionary costs every start-up tens of milliseconds.
    static const AnswerFunction answer = loadParser();
    std::string out;
    if (answer) answer(request.data(), request.size(), &out);
    return out;
}

bool dicomParserFound(std::string* error) {
    std::error_code ignored;
    for (const std::string& path : moduleCandidates())
        if (std::filesystem::is_regular_file(path, ignored)) return true;
    return failBecause(error, std::string("headmesh cannot read DICOM: its parser module ") +
                                  kDicomModuleName +
                                  " is neither beside it nor in ../" HEADMESH_LIBDIR
                                  "/headmesh; reinstall headmesh");
}
