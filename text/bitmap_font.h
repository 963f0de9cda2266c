// text: the system's Windows-1252 text and, later, the bitmap font that draws it.
//
// All text of the viewer (window title, caption) is Windows-1252, one byte per character.
// These functions translate it at the boundaries where another encoding is wanted. They are
// pure: no OpenGL, no display. They never fail; a byte with no character maps to 0 (or to
// U+FFFD in UTF-8 output).

#pragma once

#include <cstdint>
#include <string>

// The Unicode code point of a Windows-1252 byte, or 0 for the five bytes with no character
// (0x81, 0x8D, 0x8F, 0x90, 0x9D).
uint32_t cp1252ToUnicode(unsigned char byte);

// The UTF-8 form of a Windows-1252 byte string.
std::string cp1252ToUtf8(const std::string& text);
