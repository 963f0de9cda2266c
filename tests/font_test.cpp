// Bitmap fonts in a real OpenGL context under X: how the raster position moves, and which
// pixels the glyphs set, compared with the glyph bitmaps that the font was made from.

#include "tests/gl_window.h"
#include "tests/text_pixels.h"
#include "text/bitmap_font.h"

// glWindowPos sets the raster position in whole window pixels, with no rounding on the way.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

namespace {

class Font : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(raster->face.file.empty()) << "no font";
        openTestWindow();
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glColor3f(1, 1, 1);
        font = createBitmapFont(nullptr, "Arial", 22, FW_DONTCARE, 0);
        ASSERT_NE(font, nullptr);
    }
    void TearDown() override {
        destroyBitmapFont(font);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    const FontRaster* raster = &arial22();
    BitmapFont* font = nullptr;
};

struct Raster {
    float x, y;
};

Raster rasterPosition() {
    GLfloat p[4];
    glGetFloatv(GL_CURRENT_RASTER_POSITION, p);
    return {p[0], p[1]};
}

// The pixels of the back buffer that are not black.
PixelSet litPixels() {
    Frame f = readFrame(false);
    PixelSet lit;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (f.at(x, y)[0] || f.at(x, y)[1] || f.at(x, y)[2]) lit.insert({x, y});
    return lit;
}

TEST_F(Font, RecordsTheHeightAndTheFacesAdvances) {
    EXPECT_EQ(font->height, 22);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(font->advance[c], raster->glyphs[c].advance) << c;
}

// Each code's list moves the raster by exactly its advance, in whole pixels.
TEST_F(Font, EachListMovesTheRasterByItsAdvance) {
    for (int c = 0; c < 256; ++c) {
        glWindowPos2i(100, 200);
        glCallList(font->listBase + GLuint(c));
        Raster r = rasterPosition();
        EXPECT_EQ(r.x, 100.0f + float(font->advance[c])) << c;
        EXPECT_EQ(r.y, 200.0f) << c;
    }
}

struct AlignCase {
    int alignment;
    float move; // of the raster before the text is drawn
};

void PrintTo(const AlignCase& c, std::ostream* os) {
    *os << "alignment " << c.alignment;
}

class AlignsText : public Font, public testing::WithParamInterface<AlignCase> {};

// Text 7 pixels wide, in a font whose lists draw nothing and do not move: only the alignment
// moves the raster.
TEST_P(AlignsText, MovesTheRasterBeforeDrawing) {
    BitmapFont silent{};
    silent.listBase = glGenLists(256);
    for (int c = 0; c < 256; ++c) {
        glNewList(silent.listBase + GLuint(c), GL_COMPILE);
        glEndList();
    }
    silent.advance['x'] = 4;
    silent.advance['y'] = 3;
    glWindowPos2i(100, 50);
    printFontText(&silent, GetParam().alignment, "%c%s", 'x', "y");
    EXPECT_EQ(rasterPosition().x, 100.0f + GetParam().move);
    EXPECT_EQ(rasterPosition().y, 50.0f);
    glDeleteLists(silent.listBase, 256);
}

INSTANTIATE_TEST_SUITE_P(Font, AlignsText,
                         testing::Values(AlignCase{0, -3}, AlignCase{-1, -7}, AlignCase{1, 0},
                                         AlignCase{-5, -7}, AlignCase{5, 0}),
                         [](const testing::TestParamInfo<AlignCase>& p) {
                             return p.param.alignment < 0
                                        ? "Right" + std::to_string(-p.param.alignment)
                                    : p.param.alignment == 0
                                        ? std::string("Centred")
                                        : "Left" + std::to_string(p.param.alignment);
                         });

struct TextCase {
    const char* name;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class DrawsText : public Font, public testing::WithParamInterface<TextCase> {};

// The glyphs land with their origins on the baseline at the raster position, rows bottom-up,
// each byte of 128 or more drawing its own Windows-1252 glyph.
TEST_P(DrawsText, SetsThePixelsOfItsGlyphs) {
    const std::string text = GetParam().text;
    for (int alignment : {1, 0, -1}) {
        SCOPED_TRACE(alignment);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glWindowPos2i(320, 200);
        printFontText(font, alignment, "%s", text.c_str());
        const int width = textWidth(*raster, text);
        const int start = 320 + alignmentShift(width, alignment);
        // A glyph partly outside the window is clipped there.
        EXPECT_EQ(litPixels(), clippedTo(textPixels(*raster, text, start, 200), 640, 480));
        EXPECT_EQ(rasterPosition().x, float(start + width));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Font, DrawsText,
    testing::Values(TextCase{"Letter", "a"}, TextCase{"AAcute", "\341"},
                    TextCase{"CCedilla", "\347"}, TextCase{"Euro", "\200"},
                    TextCase{"YDiaeresis", "\377"}, TextCase{"Word", "P\341ra"},
                    TextCase{"Caption", "   [F1] Facetas  [F2] Arame  [F3] Rotaciona/P\341ra"},
                    TextCase{"Controls", "a\001\tb\177\201c"}),
    [](const testing::TestParamInfo<TextCase>& p) { return p.param.name; });

TEST_F(Font, EmptyTextDrawsNothingAndMovesNothing) {
    for (int alignment : {1, 0, -1}) {
        glWindowPos2i(100, 50);
        printFontText(font, alignment, "%s", "");
        EXPECT_EQ(rasterPosition().x, 100.0f);
    }
    drawFontText(font, "");
    EXPECT_EQ(rasterPosition().x, 100.0f);
    EXPECT_TRUE(litPixels().empty());
}

TEST_F(Font, NullFontOrTextDrawsNothingAndMovesNothing) {
    const char* none = nullptr;
    glWindowPos2i(100, 50);
    printFontText(nullptr, 0, "%s", "abc");
    printFontText(nullptr, -1, "abc");
    printFontText(font, 0, none);
    printFontText(font, -1, none);
    drawFontText(nullptr, "abc");
    drawFontText(font, nullptr);
    EXPECT_EQ(rasterPosition().x, 100.0f);
    EXPECT_EQ(rasterPosition().y, 50.0f);
    EXPECT_TRUE(litPixels().empty());
}

// Fonts are made and drawn whatever the caller's unpacking and list base, and leave both.
TEST_F(Font, KeepsTheCallersPixelStoreAndListBase) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_LSB_FIRST, GL_TRUE);
    BitmapFont* second = createBitmapFont(nullptr, "Arial", 22, FW_DONTCARE, 0);
    ASSERT_NE(second, nullptr);
    GLint alignment, lsbFirst, listBase;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_LSB_FIRST, &lsbFirst);
    EXPECT_EQ(alignment, 8);
    EXPECT_EQ(lsbFirst, GL_TRUE);
    glListBase(77);
    glWindowPos2i(10, 10);
    drawFontText(second, "Reconstru\347\343o");
    glGetIntegerv(GL_LIST_BASE, &listBase);
    EXPECT_EQ(listBase, 77);
    EXPECT_EQ(litPixels(), textPixels(*raster, "Reconstru\347\343o", 10, 10));
    destroyBitmapFont(second);
    glListBase(0);
}

TEST_F(Font, NoFontsMeansNoFont) {
    FcConfig* empty = FcConfigCreate();
    EXPECT_EQ(createBitmapFont(empty, "Arial", 22, FW_DONTCARE, 0), nullptr);
    FcConfigDestroy(empty);
}

} // namespace
