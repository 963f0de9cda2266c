#include "text/bitmap_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr int kDefaultCellHeight = 16;

// FreeType's 26.6 fixed point to whole pixels, rounded.
int pixels(FT_Pos value) {
    return int((value + 32) >> 6);
}

bool isControl(unsigned char code) {
    return code < 0x20 || code == 0x7F;
}

bool setSize(FT_Face face, int height) {
    if (!FT_IS_SCALABLE(face)) {
        // A bitmap-only face: the strike nearest the height asked for.
        if (face->num_fixed_sizes <= 0) return false;
        int want = height > 0 ? height : height < 0 ? -height : kDefaultCellHeight;
        int best = 0;
        for (int i = 1; i < face->num_fixed_sizes; ++i)
            if (std::abs(face->available_sizes[i].height - want) <
                std::abs(face->available_sizes[best].height - want))
                best = i;
        return FT_Select_Size(face, best) == 0;
    }
    FT_Size_RequestRec request{};
    // The cell (ascent + descent) for a positive height, as the Windows font mapper reads it;
    // the em for a negative one.
    request.type = height < 0 ? FT_SIZE_REQUEST_TYPE_NOMINAL : FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = FT_Long(height > 0 ? height : height < 0 ? -height : kDefaultCellHeight) * 64;
    return FT_Request_Size(face, &request) == 0;
}

// FreeType rounds the scaled ascender up and the descender down, which can make the cell a
// pixel taller than asked for; rounded to nearest, with the descent taking the rest of a
// positive height, ascent + descent is the cell height.
void setCellMetrics(FT_Face face, int height, FontRaster* raster) {
    const FT_Size_Metrics& metrics = face->size->metrics;
    if (!FT_IS_SCALABLE(face)) {
        raster->ascent = pixels(metrics.ascender);
        raster->descent = -pixels(metrics.descender);
        return;
    }
    raster->ascent = pixels(FT_MulFix(face->ascender, metrics.y_scale));
    raster->descent =
        height > 0 ? height - raster->ascent : pixels(FT_MulFix(-face->descender, metrics.y_scale));
}

// Copies FreeType's top-down bitmap into glBitmap's bottom-up rows, 1 bit per pixel.
void copyBitmap(const FT_Bitmap& bitmap, GlyphImage* glyph) {
    const int width = int(bitmap.width), rows = int(bitmap.rows);
    const int pitch = (width + 7) / 8;
    const bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
    if (width == 0 || rows == 0 || (!mono && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY)) return;
    glyph->width = width;
    glyph->rows = rows;
    glyph->bits.assign(size_t(pitch) * rows, 0);
    // The pitch steps one row down; negative, the buffer starts with the bottom row.
    const unsigned char* top =
        bitmap.pitch >= 0 ? bitmap.buffer : bitmap.buffer + ptrdiff_t(rows - 1) * -bitmap.pitch;
    for (int row = 0; row < rows; ++row) {
        const unsigned char* source = top + ptrdiff_t(row) * bitmap.pitch;
        uint8_t* target = &glyph->bits[size_t(rows - 1 - row) * pitch];
        if (mono) {
            std::copy(source, source + pitch, target);
        } else {
            for (int x = 0; x < width; ++x)
                if (source[x] >= 128) target[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
}

} // namespace

bool findFontFace(FcConfig* fonts, const char* name, int weight, int italic, FontFace* face) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name ? name : ""));
    if (weight > 0)
        FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(std::min(weight, 1000)));
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(fonts, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(fonts, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return false;
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    int index = 0;
    bool found = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file;
    if (found) {
        face->file = reinterpret_cast<const char*>(file);
        face->index = FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch ? index : 0;
        face->family = FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch
                           ? reinterpret_cast<const char*>(family)
                           : "";
    }
    FcPatternDestroy(match);
    return found;
}

bool rasterizeFont(FcConfig* fonts, const char* name, int height, int weight, int italic,
                   FontRaster* raster) {
    *raster = FontRaster{};
    if (!findFontFace(fonts, name, weight, italic, &raster->face)) return false;
    FT_Library library;
    if (FT_Init_FreeType(&library) != 0) return false;
    FT_Face face;
    bool ok = FT_New_Face(library, raster->face.file.c_str(), raster->face.index, &face) == 0;
    if (ok) {
        // A symbol face's own map puts code c at U+F000 + c, as the Windows font mapper reads it.
        bool symbol = name && strcasecmp(name, "symbol") == 0 &&
                      FT_Select_Charmap(face, FT_ENCODING_MS_SYMBOL) == 0;
        if (!symbol) FT_Select_Charmap(face, FT_ENCODING_UNICODE);
        ok = setSize(face, height);
        if (ok) setCellMetrics(face, height, raster);
        for (int code = 0; ok && code < 256; ++code) {
            GlyphImage& glyph = raster->glyphs[code];
            const unsigned char byte = static_cast<unsigned char>(code);
            FT_UInt index;
            bool draws;
            if (symbol) {
                index = FT_Get_Char_Index(face, 0xF000 | FT_ULong(code));
                if (!index) index = FT_Get_Char_Index(face, FT_ULong(code));
                draws = index != 0;
            } else if (isControl(byte) || cp1252ToUnicode(byte) == 0) {
                // Drawn as nothing, moving by what the face gives the code, if anything.
                index = isControl(byte) ? FT_Get_Char_Index(face, byte) : 0;
                draws = false;
            } else {
                // A character the face lacks draws the face's missing-glyph box, glyph 0.
                index = FT_Get_Char_Index(face, cp1252ToUnicode(byte));
                draws = true;
            }
            if (!draws && index == 0) continue;
            FT_Int32 flags = FT_LOAD_TARGET_MONO | (draws ? FT_LOAD_RENDER : 0);
            if (FT_Load_Glyph(face, index, flags) != 0) continue;
            glyph.advance = pixels(face->glyph->advance.x);
            if (!draws) continue;
            glyph.left = face->glyph->bitmap_left;
            glyph.top = face->glyph->bitmap_top;
            copyBitmap(face->glyph->bitmap, &glyph);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return ok;
}
