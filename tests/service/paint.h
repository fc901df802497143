// Test pictures: a canvas with a busy background, a lookup strip painted in
// the way the addon paints it (cells as filled squares of fractional size),
// and PNG and JPEG encoders written here with libpng and libjpeg, apart from
// the uploader's decoder.
#pragma once

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace vellik::testing {

// Adler-32 as RFC 1950 defines it, written out so the test does not borrow
// the uploader's library.
inline std::uint32_t referenceAdler(const std::string& bytes) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : bytes) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// A packet's bytes: "ORV2", session, sequence, path length, path, Adler-32.
inline std::string packetBytes(std::uint32_t session, std::uint32_t sequence, const std::string& path) {
    std::string bytes = "ORV2";
    auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    };
    put(session, 4);
    put(sequence, 4);
    put(static_cast<std::uint32_t>(path.size()), 2);
    bytes += path;
    put(referenceAdler(bytes), 4);
    return bytes;
}

struct Canvas {
    int width = 0;
    int height = 0;
    // 16-bit RGBA, alpha 0xffff unless painted otherwise.
    std::vector<std::uint16_t> pixels;

    Canvas(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4) {
        // A busy background of light and dark patches, so that the search
        // meets both sample values everywhere.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                unsigned v = ((x / 3) * 37 + (y / 5) * 101 + (x * y) % 7 * 29) % 256;
                set(x, y, v * 0x101, (255 - v) * 0x101, (v * 3 % 256) * 0x101, 0xffff);
            }
        }
    }
    void set(int x, int y, std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a) {
        std::uint16_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    }
};

struct Ink {
    std::uint16_t one[4] = {0xffff, 0xffff, 0xffff, 0xffff};
    std::uint16_t zero[4] = {0, 0, 0, 0xffff};
};

// Paints bytes as the strip whose top edge is at pixel row top: 122 cells of
// height * 8 / 768 pixels, centred, the outer columns dark; flip inverts bit
// number flip. A pixel belongs to the cell that holds its centre.
inline void paintStrip(Canvas& canvas, const std::string& bytes, double top, long flip = -1, Ink ink = {}) {
    double cell = canvas.height * 8.0 / 768;
    double left = (canvas.width - 122 * cell) / 2;
    long bits = static_cast<long>(bytes.size()) * 8;
    long rows = (bits + 119) / 120;
    for (int y = std::max(0, static_cast<int>(top)); y < canvas.height && y < top + rows * cell + 1; ++y) {
        long row = static_cast<long>(std::floor((y + 0.5 - top) / cell));
        if (row < 0 || row >= rows) continue;
        for (int x = std::max(0, static_cast<int>(left)); x < canvas.width && x < left + 122 * cell + 1; ++x) {
            long column = static_cast<long>(std::floor((x + 0.5 - left) / cell)) - 1;
            if (column < -1 || column > 120) continue;
            bool one = false;
            if (column >= 0 && column < 120) {
                long k = row * 120 + column;
                one = k < bits && (static_cast<unsigned char>(bytes[k / 8]) >> (7 - k % 8) & 1);
                if (k == flip) one = !one;
            }
            const std::uint16_t* c = one ? ink.one : ink.zero;
            canvas.set(x, y, c[0], c[1], c[2], c[3]);
        }
    }
}

struct PngForm {
    bool alpha = false;
    bool gray = false;
    int depth = 8;
    bool interlaced = false;
};

inline std::string encodePNG(const Canvas& canvas, PngForm form = {}) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encoding failed");
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
        },
        nullptr);
    int type = form.gray ? (form.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                         : (form.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB);
    png_set_IHDR(png, info, canvas.width, canvas.height, form.depth, type,
                 form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    int channels = (form.gray ? 1 : 3) + (form.alpha ? 1 : 0);
    int size = form.depth / 8;
    std::vector<std::vector<png_byte>> rows(canvas.height,
                                            std::vector<png_byte>(static_cast<size_t>(canvas.width) * channels * size));
    for (int y = 0; y < canvas.height; ++y) {
        png_byte* out_row = rows[y].data();
        for (int x = 0; x < canvas.width; ++x) {
            const std::uint16_t* p = &canvas.pixels[(static_cast<size_t>(y) * canvas.width + x) * 4];
            std::uint16_t values[4];
            int n = 0;
            values[n++] = p[0];   // gray pictures take red, which the strip shares with green and blue
            if (!form.gray) {
                values[n++] = p[1];
                values[n++] = p[2];
            }
            if (form.alpha) values[n++] = p[3];
            for (int k = 0; k < n; ++k) {
                if (size == 2) {
                    *out_row++ = static_cast<png_byte>(values[k] >> 8);
                    *out_row++ = static_cast<png_byte>(values[k] & 0xff);
                } else {
                    *out_row++ = static_cast<png_byte>(values[k] >> 8);
                }
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline std::string encodeJPEG(const Canvas& canvas, int quality) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(canvas.width);
    info.image_height = static_cast<JDIMENSION>(canvas.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(canvas.width) * 3);
    while (info.next_scanline < info.image_height) {
        int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < canvas.width; ++x) {
            const std::uint16_t* p = &canvas.pixels[(static_cast<size_t>(y) * canvas.width + x) * 4];
            for (int k = 0; k < 3; ++k) row[static_cast<size_t>(x) * 3 + k] = static_cast<JSAMPLE>(p[k] >> 8);
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

}  // namespace vellik::testing
