/*
 * Maps Windows-1252 bytes to Unicode, by table for 0x80-0x9F and unchanged elsewhere, then encodes
 * the results as UTF-8.
 */
#include "text/bitmap_font.h"

namespace {

// 0x80..0x9F are where Windows-1252 differs from Latin-1.
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Three bytes suffice because no code point passed here exceeds 0xFFFF; 0x20AC becomes E2 82 AC.
void appendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += char(cp);
    } else if (cp < 0x800) {
        *out += char(0xC0 | (cp >> 6));
        *out += char(0x80 | (cp & 0x3F));
    } else {
        *out += char(0xE0 | (cp >> 12));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

uint32_t cp1252ToUnicode(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
    return byte;
}

std::string cp1252ToUtf8(const std::string& text) {
    std::string out;
    // Not an upper bound: some table characters need three bytes, and the string then grows.
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        uint32_t cp = cp1252ToUnicode(c);
        // Testing c keeps a real zero byte as zero, while an unassigned byte such as 0x81 becomes
        // U+FFFD.
        appendUtf8(&out, cp == 0 && c != 0 ? 0xFFFD : cp);
    }
    return out;
}
