/*
 * Picks the decoder by the file's first bytes and reduces decoded RGB or RGBA samples of 8 or 16
 * bits to one 8-bit gray level, which SampleRow::gray serves for each sampled column.
 */
#include "service/picture.h"

#include <cstring>

namespace vellik {

std::uint8_t grayLevel(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha) {
    if (alpha != 0xffff) {
        red = red * alpha / 0xffff;
        green = green * alpha / 0xffff;
        blue = blue * alpha / 0xffff;
    }
    // The weights add up to 65536, so the sum is a 16-bit gray times 65536 and the shift keeps its
    // top 8 bits. White (0xffff each) gives 4294934528 >> 24 = 255, which still fits in 32 bits.
    return static_cast<std::uint8_t>((19595 * red + 38470 * green + 7471 * blue + 32768) >> 24);
}

std::uint8_t pixelGray(const std::uint8_t* p, int channels, bool wide) {
    std::uint32_t c[4];
    for (int k = 0; k < channels; ++k) {
        // An 8-bit sample times 0x101 fills the 16-bit scale, so 0xff becomes 0xffff.
        c[k] = wide ? std::uint32_t(p[2 * k]) << 8 | p[2 * k + 1] : std::uint32_t(p[k]) * 0x101;
    }
    return grayLevel(c[0], c[1], c[2], channels == 4 ? c[3] : 0xffff);
}

std::uint8_t SampleRow::gray(std::size_t i) const {
    if (grays != nullptr) return grays[i];
    int x = (*columns)[i];
    if (x < 0) return 0;
    std::size_t size = wide ? 2 : 1;
    return pixelGray(pixels + static_cast<std::size_t>(x) * channels * size, channels, wide);
}

Status readPicture(std::FILE* file, const PictureReader& reader) {
    static constexpr unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8] = {};
    size_t got = std::fread(head, 1, sizeof head, file);
    if (std::ferror(file)) return makeError("picture cannot be read");
    // PNG goes on from just after the signature already read, while JPEG needs the file rewound to
    // its start.
    if (got == sizeof head && std::memcmp(head, pngSignature, sizeof head) == 0) return readPNG(file, reader);
    if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) {
        if (std::fseek(file, 0, SEEK_SET) != 0) return makeError("picture cannot be read");
        return readJPEG(file, reader);
    }
    // A file the game has only just created is empty or starts short.
    if (got < sizeof head) return makeError("picture is incomplete");
    return makeError("not a PNG or JPEG picture");
}

}  // namespace vellik
