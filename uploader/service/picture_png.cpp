// PNG through libpng, one row at a time. libpng reports failures by a long
// jump, so every libpng call sits in one function without objects that
// need destructors; its state lives in the caller's frame.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <unistd.h>

#include "service/picture.h"

namespace vellik {
namespace {

struct PngJob {
    std::FILE* file = nullptr;
    const PictureReader* reader = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> grays;   // interlaced pictures: the gray of each sampled column of each row
    const std::vector<int>* columns = nullptr;   // what the reader asked for
    char message[256] = {};
    bool stopped = false;              // the reader stopped before the last row
};

void pngFailed(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarned(png_structp, png_const_charp) {}

std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Whether the chunks after the signature run complete up to "IEND", read
// from their headers without inflating anything.
bool chunksComplete(int fd) {
    off_t at = 8;
    for (;;) {
        unsigned char head[8];
        if (::pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) return false;
        std::uint32_t length = bigEndian32(head);
        if (length > 0x7fffffffu) return false;
        at += 8 + static_cast<off_t>(length) + 4;
        if (std::memcmp(head + 4, "IEND", 4) == 0) {
            unsigned char crc[4];
            return ::pread(fd, crc, sizeof crc, at - 4) == static_cast<ssize_t>(sizeof crc);
        }
    }
}

// Hands the rows of an interlaced picture over once all seven passes are in:
// only the sampled columns of each row are kept meanwhile.
void readPasses(PngJob& job, png_uint_32 width, png_uint_32 height, const std::vector<int>& columns,
                int channels, bool wide) {
    const size_t n = columns.size();
    job.grays.assign(static_cast<size_t>(height) * n, 0);
    for (int pass = 0; pass < 7; ++pass) {
        png_uint_32 rows = PNG_PASS_ROWS(height, pass);
        png_uint_32 cols = PNG_PASS_COLS(width, pass);
        if (rows == 0 || cols == 0) continue;
        for (png_uint_32 j = 0; j < rows; ++j) {
            png_read_row(job.png, job.row.data(), nullptr);
            png_uint_32 y = PNG_ROW_FROM_PASS_ROW(j, pass);
            for (size_t i = 0; i < n; ++i) {
                int x = columns[i];
                if (x < 0 || !PNG_COL_IN_INTERLACE_PASS(x, pass)) continue;
                png_uint_32 sub = (static_cast<png_uint_32>(x) - PNG_PASS_START_COL(pass)) >> PNG_PASS_COL_SHIFT(pass);
                // The pass row holds only its own pixels, side by side.
                const std::uint8_t* pixel = job.row.data() + static_cast<size_t>(sub) * channels * (wide ? 2 : 1);
                job.grays[static_cast<size_t>(y) * n + i] = pixelGray(pixel, channels, wide);
            }
        }
    }
    for (png_uint_32 y = 0; y < height; ++y) {
        SampleRow sampled;
        sampled.grays = job.grays.data() + static_cast<size_t>(y) * n;
        if (!job.reader->row(static_cast<int>(y), sampled)) {
            job.stopped = y + 1 < height;
            break;
        }
    }
}

// The libpng calls; false when libpng failed (job.message says why).
bool decode(PngJob& job) {
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_init_io(job.png, job.file);
    png_set_sig_bytes(job.png, 8);
    // The caller judges the size itself, before any row is allocated.
    png_set_user_limits(job.png, 0x7fffffff, 0x7fffffff);
    png_read_info(job.png, job.info);
    png_uint_32 width = png_get_image_width(job.png, job.info);
    png_uint_32 height = png_get_image_height(job.png, job.info);
    const std::vector<int>* columns = job.columns;

    // Every layout becomes RGB or RGBA at its own depth, without gamma.
    png_set_expand(job.png);
    png_set_gray_to_rgb(job.png);
    bool interlaced = png_get_interlace_type(job.png, job.info) != PNG_INTERLACE_NONE;
    png_read_update_info(job.png, job.info);
    int channels = png_get_channels(job.png, job.info);
    bool wide = png_get_bit_depth(job.png, job.info) == 16;
    job.row.resize(png_get_rowbytes(job.png, job.info));

    if (interlaced) {
        readPasses(job, width, height, *columns, channels, wide);
    } else {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(job.png, job.row.data(), nullptr);
            SampleRow sampled{job.row.data(), channels, wide, columns, nullptr};
            if (!job.reader->row(static_cast<int>(y), sampled)) {
                job.stopped = y + 1 < height;
                break;
            }
        }
    }
    if (!job.stopped) png_read_end(job.png, nullptr);
    return true;
}

}  // namespace

Status readPNG(std::FILE* file, const PictureReader& reader) {
    PngJob job;
    job.file = file;
    job.reader = &reader;
    // The size comes from the header chunk, which must come first, so that
    // the reader can refuse a picture before libpng reads anything more.
    unsigned char header[8 + 13];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) return makeError("png: picture is incomplete");
    if (std::memcmp(header + 4, "IHDR", 4) != 0) return makeError("png: no header chunk");
    std::uint32_t width = bigEndian32(header + 8);
    std::uint32_t height = bigEndian32(header + 12);
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return makeError("png: bad picture size");
    job.columns = reader.size(static_cast<int>(width), static_cast<int>(height));
    if (job.columns == nullptr) return {};
    if (std::fseek(file, 8, SEEK_SET) != 0) return makeError("png: picture cannot be read");

    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, pngFailed, pngWarned);
    if (job.png == nullptr) return makeError("png: out of memory");
    job.info = png_create_info_struct(job.png);
    if (job.info == nullptr) {
        png_destroy_read_struct(&job.png, nullptr, nullptr);
        return makeError("png: out of memory");
    }
    bool decoded = decode(job);
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    if (!decoded) return makeError(std::string("png: ") + job.message);
    if (job.stopped && !chunksComplete(::fileno(file))) return makeError("png: picture is incomplete");
    return {};
}

}  // namespace vellik
