#include "text/bitmap_font.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(cp1252ToUtf8("Rota\xe7\xe3o"), "Rota\xc3\xa7\xc3\xa3o");
    EXPECT_EQ(cp1252ToUtf8("\x80 \x85"), "\xe2\x82\xac \xe2\x80\xa6");
    EXPECT_EQ(cp1252ToUtf8("\x81"), "\xef\xbf\xbd");
    EXPECT_EQ(cp1252ToUtf8(""), "");
}

} // namespace
