// text: Windows-1252 text and the bitmap fonts that draw it in OpenGL.
//
// All text of the viewer (window title, caption) is Windows-1252, one byte per character; a
// byte is the offset of its glyph's display list. A font is made once, after the window's
// OpenGL context is current (createBitmapFont), and then draws byte strings at the current
// raster position (drawFontText, printFontText), left-aligned, centred or right-aligned.
//
// The glyphs come from the system's fonts: fontconfig finds the face by name, FreeType
// renders it in 1-bit pixels at a given cell height. That part is pure (findFontFace,
// rasterizeFont): no OpenGL, testable without a display. So are the Windows-1252 table and the
// text measuring and formatting. Only createBitmapFont, destroyBitmapFont, drawFontText and
// printFontText touch OpenGL, and they need the context the font was made in to be current.
//
// Failure: createBitmapFont returns null when it gets no display lists or finds no face; every
// drawing function accepts a null font or text and then draws nothing. Nothing prints.

#pragma once

#include <fontconfig/fontconfig.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// Font weights on the 0-1000 scale of the Windows font mapper; 0 leaves the choice to it.
constexpr int FW_DONTCARE = 0;
constexpr int FW_THIN = 100;
constexpr int FW_LIGHT = 300;
constexpr int FW_NORMAL = 400;
constexpr int FW_MEDIUM = 500;
constexpr int FW_BOLD = 700;
constexpr int FW_HEAVY = 900;

// One display list per character code 0-255; the font owns them.
struct BitmapFont {
    uint32_t listBase;    // the list that draws code 0; code c is drawn by listBase + c
    int32_t advance[256]; // in whole pixels, the same that each list moves the raster by
    int32_t height;       // as asked for at creation
};

// The formatting buffer of printFontText: at most 1023 bytes of text and the ending zero.
constexpr int kFontTextCapacity = 1024;

// The Unicode code point of a Windows-1252 byte, or 0 for the five bytes with no character
// (0x81, 0x8D, 0x8F, 0x90, 0x9D).
uint32_t cp1252ToUnicode(unsigned char byte);

// The UTF-8 form of a Windows-1252 byte string.
std::string cp1252ToUtf8(const std::string& text);

// The face fontconfig picks for a name, weight (FW_*) and italic flag.
struct FontFace {
    std::string file;
    int index = 0; // of the face within the file
    std::string family;
};

// Finds the face in `fonts` (null: fontconfig's current configuration). A metric-compatible
// substitute counts as the face itself ("Arial" gives Liberation Sans where it is installed);
// failing that, fontconfig's best match. False only when there is no font at all.
bool findFontFace(FcConfig* fonts, const char* name, int weight, int italic, FontFace* face);

// One glyph in 1-bit pixels, as glBitmap takes it: rows bottom-up, each (width + 7) / 8 bytes,
// most significant bit leftmost.
struct GlyphImage {
    int width = 0, rows = 0;
    int left = 0; // from the origin (the left end of the baseline) to the leftmost column
    int top = 0;  // from the baseline up to the top row
    int advance = 0;
    std::vector<uint8_t> bits;
};

struct FontRaster {
    FontFace face;
    int ascent = 0, descent = 0; // in pixels; their sum is the cell height
    GlyphImage glyphs[256];      // by Windows-1252 code (by symbol code for a symbol face)
};

// Renders the 256 codes of the face that findFontFace gives. A positive `height` is the cell
// height (ascent + descent) in pixels, a negative one the em height, 0 a default cell of 16.
// A code with no character, or a control code, gets an empty glyph with the advance the face
// gives it, or 0. A face named "symbol" in any case is read through its symbol character map
// where it has one. False when there is no face or FreeType cannot render it.
bool rasterizeFont(FcConfig* fonts, const char* name, int height, int weight, int italic,
                   FontRaster* raster);

// Formats into `buffer` (kFontTextCapacity bytes), cut to 1023 bytes; returns the length kept.
int formatFontText(char* buffer, const char* format, va_list args);

// The sum of the advances of the first `length` bytes of `text`.
int fontTextWidth(const BitmapFont* font, const char* text, int length);

// How far printFontText moves the raster before drawing text `width` pixels wide: by -width
// (alignment < 0, right-aligned), by (-width) / 2 truncated (0, centred), or not at all (> 0).
int alignmentShift(int width, int alignment);

// Makes the font's 256 display lists in the current OpenGL context, with the glyphs that
// rasterizeFont gives for the same arguments. `fonts` is the fontconfig configuration the face
// is looked up in (null: the current one). Null when no lists are free or no face is found.
BitmapFont* createBitmapFont(FcConfig* fonts, const char* name, int height, int weight, int italic);

// Deletes the font's display lists and the font; a null font is ignored.
void destroyBitmapFont(BitmapFont* font);

// Draws `text` at the current raster position, which moves on by each glyph's advance.
void drawFontText(const BitmapFont* font, const char* text);

// Formats like printf, then draws the text right-aligned on the raster position (alignment
// < 0), centred on it (0) or starting at it (> 0). Nothing happens for a null font or format.
void printFontText(const BitmapFont* font, int alignment, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
