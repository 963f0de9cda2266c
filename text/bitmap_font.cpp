#include "text/bitmap_font.h"

#include <GL/gl.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

int formatFontText(char* buffer, const char* format, va_list args) {
    // vsnprintf cuts longer output and always ends it with a zero.
    if (std::vsnprintf(buffer, kFontTextCapacity, format, args) < 0) buffer[0] = '\0';
    return int(std::strlen(buffer));
}

int fontTextWidth(const BitmapFont* font, const char* text, int length) {
    int width = 0;
    for (int i = 0; i < length; ++i)
        width += font->advance[static_cast<unsigned char>(text[i])];
    return width;
}

int alignmentShift(int width, int alignment) {
    if (alignment < 0) return -width;
    if (alignment == 0) return -width / 2;
    return 0;
}

BitmapFont* createBitmapFont(FcConfig* fonts, const char* name, int height, int weight,
                             int italic) {
    BitmapFont* font = new (std::nothrow) BitmapFont{};
    if (!font) return nullptr;
    font->listBase = glGenLists(256);
    FontRaster* raster = new (std::nothrow) FontRaster;
    if (!font->listBase || !raster || !rasterizeFont(fonts, name, height, weight, italic, raster)) {
        if (font->listBase) glDeleteLists(font->listBase, 256);
        delete raster;
        delete font;
        return nullptr;
    }
    // The lists keep the bitmaps as they were unpacked when compiled: tightly packed rows.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_LSB_FIRST, GL_FALSE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    // Mesa flags GL_OUT_OF_MEMORY when a list compiles a bitmap of no size from a null
    // pointer, so empty glyphs point at a zero byte that is never read.
    static const GLubyte kNoBits = 0;
    for (int code = 0; code < 256; ++code) {
        const GlyphImage& glyph = raster->glyphs[code];
        glNewList(font->listBase + GLuint(code), GL_COMPILE);
        // The glyph's origin, the left end of its baseline, sits at the raster position.
        glBitmap(glyph.width, glyph.rows, GLfloat(-glyph.left), GLfloat(glyph.rows - glyph.top),
                 GLfloat(glyph.advance), 0.0f, glyph.bits.empty() ? &kNoBits : glyph.bits.data());
        glEndList();
        font->advance[code] = glyph.advance;
    }
    glPopClientAttrib();
    font->height = height;
    delete raster;
    return font;
}

void destroyBitmapFont(BitmapFont* font) {
    if (!font) return;
    glDeleteLists(font->listBase, 256);
    delete font;
}

void drawFontText(const BitmapFont* font, const char* text) {
    if (!font || !text) return;
    size_t length = std::strlen(text);
    glPushAttrib(GL_LIST_BIT);
    glListBase(font->listBase);
    glCallLists(GLsizei(length > INT_MAX ? INT_MAX : length), GL_UNSIGNED_BYTE, text);
    glPopAttrib();
}

void printFontText(const BitmapFont* font, int alignment, const char* format, ...) {
    if (!font || !format) return;
    char text[kFontTextCapacity];
    va_list args;
    va_start(args, format);
    int length = formatFontText(text, format, args);
    va_end(args);
    if (alignment <= 0) {
        // A bitmap of no size draws nothing and only moves the raster position.
        glBitmap(0, 0, 0.0f, 0.0f,
                 GLfloat(alignmentShift(fontTextWidth(font, text, length), alignment)), 0.0f,
                 nullptr);
    }
    drawFontText(font, text);
}
