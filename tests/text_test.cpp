/*
 * Checks the font code from a byte of text to its pixels: the Windows-1252 mapping, the search for
 * a face, the rasterized glyphs with their metrics, and the formatting, shift and width
 * arithmetic. The glyph tests read one raster that arial22() builds on first use and then shares,
 * so a test must not change it. The tests of faces and glyphs depend on the fonts installed on the
 * machine; those of mapping, formatting, shift and width bring their own data.
 */
#include "tests/text_pixels.h"
#include "text/bitmap_font.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The rows sit at the borders of the ranges: ASCII, the remapped block 0x80-0x9F with its five
// bytes that have no character, and Latin-1 from 0xA0, which maps to itself. A result of 0 is
// ambiguous, as byte 0x00 gives it too.
TEST(Cp1252, MapsEveryByteToItsCharacter) {
    struct Case {
        unsigned char byte;
        uint32_t unicode;
    } cases[] = {
        {0x00, 0x0000}, {'A', 'A'},     {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0},
        {0x83, 0x0192}, {0x8D, 0},      {0x8F, 0},      {0x90, 0},      {0x91, 0x2018},
        {0x99, 0x2122}, {0x9D, 0},      {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE1, 0x00E1},
        {0xE7, 0x00E7}, {0xFF, 0x00FF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cp1252ToUnicode(c.byte), c.unicode) << int(c.byte);
}

TEST(Cp1252, ConvertsToUtf8) {
    // A hex escape swallows all the hex digits that follow it, so "\xe3o" works because 'o' is not
    // one. Before a letter from a to f use an octal escape, as in "cabe\347a", which ends after
    // three digits.
    EXPECT_EQ(cp1252ToUtf8("Rota\xe7\xe3o"), "Rota\xc3\xa7\xc3\xa3o");
    EXPECT_EQ(cp1252ToUtf8("\x80 \x85"), "\xe2\x82\xac \xe2\x80\xa6");
    // A byte without a character is not dropped: it becomes U+FFFD, the replacement character.
    EXPECT_EQ(cp1252ToUtf8("\x81"), "\xef\xbf\xbd");
    EXPECT_EQ(cp1252ToUtf8(""), "");
}

// One search and the face it must end at. The slash that opens `file` makes the suffix match a
// whole file name, whatever folder the machine keeps its fonts in.
struct FaceCase {
    const char* name;
    int weight, italic;
    const char* family;
    const char* file; // the end of its path
};

// GoogleTest finds this function through the namespace of its argument, so it must stay beside the
// type. Without it a failing case is printed as raw bytes.
void PrintTo(const FaceCase& c, std::ostream* os) {
    *os << c.name << " " << c.weight << (c.italic ? " italic" : "");
}

class FindsFace : public testing::TestWithParam<FaceCase> {};

// The Windows names find their metric-compatible Liberation faces, weights and slants included.
TEST_P(FindsFace, ByNameWeightAndSlant) {
    const FaceCase& c = GetParam();
    FontFace face;
    // Fatal, because the fields of `face` mean nothing after a failed search.
    ASSERT_TRUE(findFontFace(nullptr, c.name, c.weight, c.italic, &face));
    EXPECT_EQ(face.family, c.family);
    EXPECT_TRUE(face.file.ends_with(c.file)) << face.file;
}

// FW_DONTCARE and FW_NORMAL must both end at the regular file. FW_HEAVY has no file of its own
// among the Liberation faces, so it must settle for the bold one.
INSTANTIATE_TEST_SUITE_P(
    Font, FindsFace,
    testing::Values(
        FaceCase{"Arial", FW_DONTCARE, 0, "Liberation Sans", "/LiberationSans-Regular.ttf"},
        FaceCase{"Arial", FW_NORMAL, 0, "Liberation Sans", "/LiberationSans-Regular.ttf"},
        FaceCase{"Arial", FW_BOLD, 0, "Liberation Sans", "/LiberationSans-Bold.ttf"},
        FaceCase{"Arial", FW_DONTCARE, 1, "Liberation Sans", "/LiberationSans-Italic.ttf"},
        FaceCase{"Arial", FW_HEAVY, 1, "Liberation Sans", "/LiberationSans-BoldItalic.ttf"},
        FaceCase{"Courier New", FW_DONTCARE, 0, "Liberation Mono", "/LiberationMono-Regular.ttf"},
        FaceCase{"Times New Roman", FW_DONTCARE, 0, "Liberation Serif",
                 "/LiberationSerif-Regular.ttf"}));

TEST(Font, AnUnknownNameGetsTheBestMatchAndNoFontsGetNothing) {
    FontFace face;
    EXPECT_TRUE(findFontFace(nullptr, "No Such Face At All", FW_DONTCARE, 0, &face));
    EXPECT_FALSE(face.file.empty());
    // A configuration just created holds no fonts, which stands for a machine without any. It must
    // outlive both calls that use it, hence the destruction at the end.
    FcConfig* empty = FcConfigCreate();
    EXPECT_FALSE(findFontFace(empty, "Arial", FW_DONTCARE, 0, &face));
    FontRaster raster;
    EXPECT_FALSE(rasterizeFont(empty, "Arial", 22, FW_DONTCARE, 0, &raster));
    FcConfigDestroy(empty);
}

class Arial22 : public testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the glyphs
    // without checking again. The raster itself is fetched earlier, when the fixture is
    // constructed.
    void SetUp() override { ASSERT_FALSE(raster->face.file.empty()) << "no font"; }
    const FontRaster* raster = &arial22();
};

// A positive height is the cell: Arial's ascender and descender (1854 and 434 of 2048 units)
// scaled so that together they make 22 pixels, not 22 pixels to the em.
TEST_F(Arial22, TheCellIsTwentyTwoPixels) {
    // The descent is 22 * 434 / 2288 = 4.2, rounded to 4; with the ascent of 18 the sum is the
    // cell again.
    EXPECT_EQ(raster->ascent + raster->descent, 22);
    EXPECT_EQ(raster->ascent, 18); // 22 * 1854 / 2288 = 17.8
    EXPECT_EQ(raster->descent, 4);
    // The caption's letters lie within the cell; hinting lets the cedilla reach a pixel lower.
    for (unsigned char c : std::string("Reconstru\347\343o cabe\347a P\341ra [F1]/.")) {
        const GlyphImage& g = raster->glyphs[c];
        // `top` counts the rows from the baseline up to the glyph's top, so rows - top is what
        // hangs below it: at most 4 rows, or 5 for the cedilla.
        EXPECT_LE(g.top, raster->ascent) << c;
        EXPECT_LE(g.rows - g.top, raster->descent + (c == 0xE7)) << c;
    }
}

// Glyphs are 1-bit rows of whole bytes, and the advances are the face's hinted widths: equal
// for Arial's tabular digits, and each at least as wide as a plain letter's ink.
TEST_F(Arial22, GlyphsAreOneBitAndAdvancesWholePixels) {
    for (int c = 0; c < 256; ++c) {
        const GlyphImage& g = raster->glyphs[c];
        // Rows are padded to whole bytes: a glyph 9 pixels wide and 10 rows high takes 2 * 10 = 20
        // bytes. textPixels() walks the bitmap with the same pitch.
        EXPECT_EQ(g.bits.size(), size_t(g.rows) * ((g.width + 7) / 8)) << c;
        EXPECT_GE(g.advance, 0) << c;
    }
    for (char d = '1'; d <= '9'; ++d)
        EXPECT_EQ(raster->glyphs[uint8_t(d)].advance, raster->glyphs['0'].advance);
    for (char c : std::string("acemnosuvwxz")) {
        const GlyphImage& g = raster->glyphs[uint8_t(c)];
        // left + width is the right edge of the ink measured from the pen, so these letters cannot
        // run into the next one.
        EXPECT_LE(g.left + g.width, g.advance) << c;
    }
    EXPECT_GT(raster->glyphs['W'].advance, raster->glyphs['i'].advance);
    EXPECT_EQ(raster->glyphs[' '].advance, 6);
}

// Bytes 0x80-0xFF are Windows-1252 characters with glyphs of their own; controls and the five
// bytes with no character draw nothing.
TEST_F(Arial22, EveryCharacterHasItsOwnGlyph) {
    auto bits = [&](unsigned char c) { return raster->glyphs[c].bits; };
    auto ink = [&](unsigned char c) {
        for (uint8_t b : bits(c))
            if (b) return true;
        return false;
    };
    for (int c = 0; c < 256; ++c) {
        const unsigned char byte = uint8_t(c);
        // Three kinds of byte draw nothing, but they differ in advance. Controls and bytes without
        // a character must not move the pen, while the space and the no-break space 0xA0 are blank
        // and are left out of the zero-advance check.
        bool control = c < 0x20 || c == 0x7F;
        bool blank = c == ' ' || c == 0xA0 || cp1252ToUnicode(byte) == 0;
        SCOPED_TRACE(c);
        EXPECT_EQ(ink(byte), !control && !blank);
        if (control || cp1252ToUnicode(byte) == 0) {
            EXPECT_EQ(raster->glyphs[c].advance, 0);
        }
    }
    EXPECT_NE(bits(0xE7), bits('c')); // c-cedilla
    EXPECT_NE(bits(0xE3), bits('a')); // a-tilde
    EXPECT_NE(bits(0xE1), bits('a')); // a-acute
    EXPECT_NE(bits(0xE1), bits(0xE0));
    // The cedilla hangs below the baseline; the c does not.
    EXPECT_GT(raster->glyphs[0xE7].rows - raster->glyphs[0xE7].top,
              raster->glyphs['c'].rows - raster->glyphs['c'].top);
    EXPECT_GT(raster->glyphs[0xE3].top, raster->glyphs['a'].top);
    EXPECT_GT(raster->glyphs[0x80].width, 0); // the euro sign
}

TEST(Font, SymbolIsMatchedWithoutRegardToCase) {
    FontRaster lower, title, upper;
    ASSERT_TRUE(rasterizeFont(nullptr, "symbol", 22, FW_DONTCARE, 0, &lower));
    ASSERT_TRUE(rasterizeFont(nullptr, "Symbol", 22, FW_DONTCARE, 0, &title));
    ASSERT_TRUE(rasterizeFont(nullptr, "SYMBOL", 22, FW_DONTCARE, 0, &upper));
    EXPECT_EQ(title.face.file, lower.face.file);
    EXPECT_EQ(upper.face.file, lower.face.file);
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(title.glyphs[c].bits, lower.glyphs[c].bits) << c;
        EXPECT_EQ(upper.glyphs[c].advance, lower.glyphs[c].advance) << c;
    }
}

std::string format(const char* f, ...) {
    // The 64 extra '#' bytes are a guard area: a write beyond the capacity changes one of them and
    // the loop below reports it.
    std::vector<char> buffer(kFontTextCapacity + 64, '#');
    va_list args;
    va_start(args, f);
    int length = formatFontText(buffer.data(), f, args);
    va_end(args);
    // Nothing past the buffer is touched.
    for (size_t i = kFontTextCapacity; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], '#');
    // The length returned must be that of the text after cutting, not the length the full text
    // would have had.
    EXPECT_EQ(size_t(length), std::strlen(buffer.data()));
    return buffer.data();
}

TEST(Font, FormatsAndCutsAt1023Bytes) {
    EXPECT_EQ(format("%d graus, %s", 42, "Rota\347\343o"), "42 graus, Rota\347\343o");
    EXPECT_EQ(format("%s", ""), "");
    // 1023 characters and the closing zero make 1024 bytes, so `exact` is the longest text that
    // survives whole; one more "z" is dropped.
    std::string exact(1023, 'x'), longer(5000, 'y');
    EXPECT_EQ(format("%s", exact.c_str()), exact);
    EXPECT_EQ(format("%s", longer.c_str()), longer.substr(0, 1023));
    EXPECT_EQ(format("%s%s", exact.c_str(), "z"), exact);
}

// Centring 7 pixels gives -7 / 2 = -3; rounding down would give -4. Just the sign of the alignment
// counts, so -9 acts as -1 and 9 as 1.
TEST(Font, AlignmentShiftTruncatesTowardZero) {
    struct Case {
        int width, alignment, shift;
    } cases[] = {{7, 0, -3}, {7, -1, -7}, {7, 1, 0},   {8, 0, -4},
                 {0, 0, 0},  {0, -1, 0},  {7, -9, -7}, {7, 9, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(alignmentShift(c.width, c.alignment), c.shift)
            << c.width << " aligned " << c.alignment;
}

TEST(Font, WidthIsTheSumOfAdvancesOfUnsignedBytes) {
    // The braces zero the advances that are not set. The sum is 7 + 5 + 7 + 3 = 22; taken as a
    // signed char, byte 0xE7 would index the table at -25.
    BitmapFont font{};
    font.advance['a'] = 7;
    font.advance[0xE7] = 5;
    font.advance[0xFF] = 3;
    EXPECT_EQ(fontTextWidth(&font, "a\347a\377", 4), 22);
    EXPECT_EQ(fontTextWidth(&font, "", 0), 0);
}

} // namespace
