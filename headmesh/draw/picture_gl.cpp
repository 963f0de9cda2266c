// draw: the drawing of `headmesh picture`, a module that only that command loads (write.h says
// how): the viewer's own renderer (render/) in an off-screen OpenGL context, written as a PNG.
// headmesh itself never links OpenGL.
//
// EGL without a surface (Mesa's surfaceless platform, or the default display where it offers
// EGL_KHR_surfaceless_context) gives a compatibility context, which fixed-function drawing
// needs; through GLVND, render/'s GL calls dispatch to it. Each view is drawn into one
// framebuffer object of the view's size, read back, and placed left to right.

#include "headmesh/write/write.h"

#include "render/render.h"
#include "scene/scene.h"

#define EGL_EGLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(char* error, size_t size, const std::string& text) {
    std::snprintf(error, size, "%s", text.c_str());
}

// A current compatibility context with no surface; false with the reason.
bool startContext(EGLDisplay* display, std::string* why) {
    *display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (*display == EGL_NO_DISPLAY) *display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (*display == EGL_NO_DISPLAY || !eglInitialize(*display, nullptr, nullptr)) {
        *why = "EGL (libEGL, Mesa's libegl-mesa0) offers no display without a window system";
        return false;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        *why = "EGL offers no desktop OpenGL";
        return false;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    const EGLContext context =
        eglCreateContext(*display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(*display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        *why = "EGL gives no OpenGL context without a surface (Mesa's libgl1-mesa-dri draws "
               "one in software)";
        return false;
    }
    return true;
}

// The views side by side into `rgb` (3 bytes a pixel, top row first).
bool drawViews(const PictureRequest& request, std::vector<unsigned char>* rgb, std::string* why) {
    const int w = request.width, h = request.height;
    GLuint buffer = 0, colour = 0, depth = 0;
    glGenFramebuffers(1, &buffer);
    glBindFramebuffer(GL_FRAMEBUFFER, buffer);
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        *why = "the OpenGL context cannot draw into a framebuffer of " + std::to_string(w) + " x " +
               std::to_string(h);
        return false;
    }
    const size_t row = size_t(w) * 3 * size_t(request.viewCount);
    rgb->assign(row * size_t(h), 0);
    std::vector<unsigned char> view(size_t(w) * size_t(h) * 3);
    viewState.orthographic = 1;
    viewState.wireframe = 0;
    initRendering(w, h);
    onReshape(w, h);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (int k = 0; k < request.viewCount; ++k) {
        viewState.angle = request.views[k].angle;
        viewState.pitch = request.views[k].pitch;
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        if (request.views[k].lift != 0) glTranslatef(0, request.views[k].lift, 0);
        drawScene();
        glFinish();
        glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, view.data());
        // OpenGL's rows run bottom up.
        for (int y = 0; y < h; ++y)
            std::memcpy(&(*rgb)[size_t(y) * row + size_t(k) * size_t(w) * 3],
                        &view[size_t(h - 1 - y) * size_t(w) * 3], size_t(w) * 3);
    }
    return true;
}

bool writePng(FILE* out, const std::vector<unsigned char>& rgb, int width, int height,
              std::string* why) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        *why = "libpng cannot start";
        return false;
    }
    // libpng reports a failure by longjmp; nothing here owns anything that it would skip.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *why = "the PNG could not be written";
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, &rgb[size_t(y) * size_t(width) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

extern "C" const char* headmeshPictureToken() {
    return kPictureToken;
}

extern "C" int headmeshDrawPicture(const PictureRequest* request, char* error, size_t errorSize) {
    std::string why;
    EGLDisplay display = EGL_NO_DISPLAY;
    if (!startContext(&display, &why)) {
        say(error, errorSize, why);
        return kPictureNoContext;
    }
    sceneMesh = *request->mesh;
    std::vector<unsigned char> rgb;
    const bool drawn = drawViews(*request, &rgb, &why);
    eglTerminate(display);
    if (!drawn) {
        say(error, errorSize, why);
        return kPictureNoContext;
    }
    if (!writePng(request->out, rgb, request->width * request->viewCount, request->height, &why)) {
        say(error, errorSize, why);
        return kPictureNotWritten;
    }
    return 0;
}
