// PNG and JPEG pictures read row by row: the decoder hands each row to the
// caller as it produces it and holds no more of the picture than the
// libraries themselves need, so a large screenshot never costs its whole
// pixel buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "common/error.h"

namespace vellik {

// The gray level of one pixel: its alpha-premultiplied red, green and blue on
// a 16-bit scale, weighted 19595, 38470 and 7471, rounded to 8 bits.
std::uint8_t grayLevel(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha);

// The gray level of one decoded pixel: RGB or RGBA, 8 or 16 bits (big-endian) a sample.
std::uint8_t pixelGray(const std::uint8_t* pixel, int channels, bool wide);

// One decoded row, seen through the columns the caller asked for.
struct SampleRow {
    const std::uint8_t* pixels = nullptr;   // RGB or RGBA, 8 or 16 bits (big-endian) a sample
    int channels = 3;
    bool wide = false;                      // 16 bits a sample
    const std::vector<int>* columns = nullptr;
    const std::uint8_t* grays = nullptr;    // instead of pixels: the gray level of each column

    // The gray level at the caller's column i; 0 where that column lies
    // outside the picture (-1).
    std::uint8_t gray(std::size_t i) const;
};

struct PictureReader {
    // Told the picture's size before any row is decoded. Returns the x of
    // every column the rows will be sampled at (-1 for none), or nullptr to
    // leave the picture undecoded.
    std::function<const std::vector<int>*(int width, int height)> size;
    // Row y, top to bottom; false stops decoding.
    std::function<bool(int y, const SampleRow& row)> row;
};

// Decodes file as PNG or JPEG, told apart by its signature, whatever its
// name says. A file that is not a complete picture of either kind (one still
// being written, say) is an error even when decoding stopped early; then the
// rest is checked for completeness without being decoded where the format
// allows it.
Status readPicture(std::FILE* file, const PictureReader& reader);

// The format-specific halves; file is positioned after the signature for
// PNG and at its start for JPEG.
Status readPNG(std::FILE* file, const PictureReader& reader);
Status readJPEG(std::FILE* file, const PictureReader& reader);

}  // namespace vellik
