// The loading of the picture module (draw/; write.h), beside the program, in the library folder it
// is installed with, or where this build made it.

#include "headmesh/write/write.h"
#include "base/module_path.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using DrawFunction = int (*)(const PictureRequest*, char*, size_t);

} // namespace

bool pictureViewNamed(const std::string& name, PictureView* view) {
    if (name == "face")
        *view = {180, 0, 0};
    else if (name == "left")
        *view = {90, 0, 0};
    else if (name == "top") // pitched back by the viewer's tilt, and lifted to the middle
        *view = {180, 70, 40};
    else
        return false;
    return true;
}

int drawPicture(const PictureRequest& request, std::string* error) {
    std::string last = "not found";
    for (const std::string& path :
         moduleCandidates(kPictureModuleName, HEADMESH_LIBDIR, HEADMESH_PICTURE_MODULE_BUILT)) {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            if (std::filesystem::exists(path)) last = dlerror();
            continue;
        }
        auto token = reinterpret_cast<const char* (*)()>(dlsym(module, "headmeshPictureToken"));
        auto draw = reinterpret_cast<DrawFunction>(dlsym(module, "headmeshDrawPicture"));
        if (token && draw && std::string_view(token()) == kPictureToken) {
            char reason[512] = "";
            const int result = draw(&request, reason, sizeof reason);
            *error = reason;
            // The module stays loaded: its drivers keep threads and handlers until exit.
            return result;
        }
        dlclose(module);
    }
    *error = std::string("its drawing module ") + kPictureModuleName + " cannot be loaded (" +
             last + "); it needs OpenGL through GLVND, EGL and libpng";
    return kPictureNoContext;
}
