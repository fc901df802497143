// JPEG through libjpeg-turbo, one scanline at a time, at full size and with
// the library's usual colour conversion to RGB. libjpeg reports failures by
// a long jump, so every libjpeg call sits in one function without objects
// that need destructors; its state lives in the caller's frame.
#include <cstdio>
#include <csetjmp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "service/picture.h"

namespace vellik {
namespace {

// A progressive picture keeps all its coefficients in memory, and one of
// thousands of scans takes ages to decode; past these it is refused.
constexpr long maxDecoderMemory = 128L << 20;
constexpr int maxScans = 500;

struct JpegJob {
    std::FILE* file = nullptr;
    const PictureReader* reader = nullptr;
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    std::vector<std::uint8_t> row;
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;
    bool stopped = false;   // the reader stopped before the last row
};

[[noreturn]] void jpegFailed(j_common_ptr common) {
    auto* job = static_cast<JpegJob*>(common->client_data);
    (*common->err->format_message)(common, job->message);
    std::longjmp(job->jump, 1);
}

// Warnings are data that is corrupt or ends early, where libjpeg would go on
// with made-up pixels: a picture still being written must fail instead.
void jpegMessage(j_common_ptr common, int level) {
    if (level < 0) jpegFailed(common);
}

void jpegProgress(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (info->input_scan_number > maxScans) {
        auto* job = static_cast<JpegJob*>(common->client_data);
        std::snprintf(job->message, sizeof job->message, "more than %d scans", maxScans);
        std::longjmp(job->jump, 1);
    }
}

// Whether the file ends with the end-of-image marker, checked without
// decoding what lies before it.
bool endsWithEndMarker(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 2) return false;
    unsigned char tail[2];
    return ::pread(fd, tail, sizeof tail, info.st_size - 2) == 2 && tail[0] == 0xff && tail[1] == 0xd9;
}

// The libjpeg calls; false when libjpeg failed (job.message says why) or the
// reader declined the picture (message empty).
bool decode(JpegJob& job) {
    if (setjmp(job.jump)) return false;
    jpeg_create_decompress(&job.info);
    job.created = true;
    job.info.client_data = &job;
    job.info.mem->max_memory_to_use = maxDecoderMemory;
    job.progress.progress_monitor = jpegProgress;
    job.info.progress = &job.progress;
    jpeg_stdio_src(&job.info, job.file);
    jpeg_read_header(&job.info, TRUE);

    const std::vector<int>* columns =
        job.reader->size(static_cast<int>(job.info.image_width), static_cast<int>(job.info.image_height));
    if (columns == nullptr) return false;
    if (job.info.jpeg_color_space == JCS_CMYK || job.info.jpeg_color_space == JCS_YCCK) {
        std::snprintf(job.message, sizeof job.message, "CMYK pictures are not supported");
        return false;
    }
    job.info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&job.info);
    job.row.resize(static_cast<size_t>(job.info.output_width) * job.info.output_components);

    JSAMPROW scanline = job.row.data();
    while (job.info.output_scanline < job.info.output_height) {
        int y = static_cast<int>(job.info.output_scanline);
        jpeg_read_scanlines(&job.info, &scanline, 1);
        SampleRow sampled{job.row.data(), 3, false, columns, nullptr};
        if (!job.reader->row(y, sampled)) break;
    }
    if (job.info.output_scanline < job.info.output_height && !endsWithEndMarker(::fileno(job.file))) {
        // Perhaps still being written, perhaps only followed by other data:
        // the rest of the decode tells.
        while (job.info.output_scanline < job.info.output_height) jpeg_read_scanlines(&job.info, &scanline, 1);
    }
    job.stopped = job.info.output_scanline < job.info.output_height;
    if (job.stopped) {
        jpeg_abort_decompress(&job.info);
    } else {
        jpeg_finish_decompress(&job.info);
    }
    return true;
}

}  // namespace

Status readJPEG(std::FILE* file, const PictureReader& reader) {
    JpegJob job;
    job.file = file;
    job.reader = &reader;
    job.info.err = jpeg_std_error(&job.errors);
    job.errors.error_exit = jpegFailed;
    job.errors.emit_message = jpegMessage;
    job.info.client_data = &job;
    bool decoded = decode(job);
    if (job.created) jpeg_destroy_decompress(&job.info);
    if (!decoded && job.message[0] != '\0') return makeError(std::string("jpeg: ") + job.message);
    return {};
}

}  // namespace vellik
