// The loading of the DICOM parser module (dicom_parse.cpp, with GDCM) in the contained child
// that asks for a parse: the program itself never carries GDCM, whose dictionary costs every
// start-up tens of milliseconds, and several times that under AddressSanitizer.

#include "headmesh/read/dicom.h"
#include "base/module_path.h"

#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using AnswerFunction = void (*)(const char* request, size_t size, std::string* answer);

// The first module whose token matches this program's; null when none is found.
AnswerFunction loadParser() {
    for (const std::string& path :
         moduleCandidates(kDicomModuleName, HEADMESH_LIBDIR, HEADMESH_DICOM_MODULE_BUILT)) {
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
    for (const std::string& path :
         moduleCandidates(kDicomModuleName, HEADMESH_LIBDIR, HEADMESH_DICOM_MODULE_BUILT))
        if (std::filesystem::is_regular_file(path, ignored)) return true;
    return failBecause(error, std::string("headmesh cannot read DICOM: its parser module ") +
                                  kDicomModuleName +
                                  " is neither beside it nor in ../" HEADMESH_LIBDIR
                                  "/headmesh; reinstall headmesh");
}
