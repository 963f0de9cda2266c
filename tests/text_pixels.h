// Where text drawn with a font's glyphs sets pixels, worked out from the glyph bitmaps alone:
// the expectation that frames read back from OpenGL are compared with.

#pragma once

#include "text/bitmap_font.h"

#include <set>
#include <string>
#include <utility>

using PixelSet = std::set<std::pair<int, int>>; // (x, y), y counted up from the bottom row

// The caption font's glyphs ("Arial" with a 22-pixel cell), rendered once per test program.
// Empty if there is no font; the tests that use it check `face.file`.
inline const FontRaster& arial22() {
    static const FontRaster raster = [] {
        FontRaster r;
        rasterizeFont(nullptr, "Arial", 22, FW_DONTCARE, 0, &r);
        return r;
    }();
    return raster;
}

// The pixels that `text` sets with the pen starting at (x, y) on the baseline.
inline PixelSet textPixels(const FontRaster& raster, const std::string& text, int x, int y) {
    PixelSet pixels;
    for (unsigned char c : text) {
        const GlyphImage& g = raster.glyphs[c];
        const int pitch = (g.width + 7) / 8;
        for (int row = 0; row < g.rows; ++row)
            for (int column = 0; column < g.width; ++column)
                if (g.bits[size_t(row) * pitch + column / 8] & (0x80 >> (column % 8)))
                    pixels.insert({x + g.left + column, y + g.top - g.rows + row});
        x += g.advance;
    }
    return pixels;
}

// The pixels of `pixels` inside a window of the given size: OpenGL clips the rest.
inline PixelSet clippedTo(const PixelSet& pixels, int width, int height) {
    PixelSet inside;
    for (auto [x, y] : pixels)
        if (x >= 0 && x < width && y >= 0 && y < height) inside.insert({x, y});
    return inside;
}

// The width of `text`, in pixels.
inline int textWidth(const FontRaster& raster, const std::string& text) {
    int width = 0;
    for (unsigned char c : text)
        width += raster.glyphs[c].advance;
    return width;
}
