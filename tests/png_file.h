// A PNG read whole with libpng, for the tests of headmesh's pictures.

#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // top row first
    const uint8_t* at(int x, int y) const {
        return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
    }
};

// The picture at `path` as 8-bit RGB; an empty one when it cannot be read.
inline Picture readPng(const std::string& path) {
    Picture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return p;
    p.width = int(image.width), p.height = int(image.height), p.rgb = std::move(rgb);
    return p;
}

// Of the pixels in rows [top, bottom) of both, the share whose channels differ by more than
// `tolerance` anywhere.
inline double shareDiffering(const Picture& a, const Picture& b, int top, int bottom,
                             int tolerance) {
    size_t differing = 0, all = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < a.width; ++x, ++all)
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c])) > tolerance) {
                    ++differing;
                    break;
                }
    return all ? double(differing) / double(all) : 1;
}
