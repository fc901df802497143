// Screenshot lookups on 3840x2160 game-sized pictures, PNG and JPEG, with the
// strip near the top and near the bottom: the time and peak memory of
// finding the packet (readPacket) against decoding the whole picture into
// one pixel buffer with the same library, measured in the same run on the
// same files. Every measurement runs in a fresh child process so that its
// peak memory is its own; times are processor time, the best of several runs.
//
//   bench_screenshots                      generate, measure, remove
//   bench_screenshots --find FILE          (child) readPacket, best of runs
//   bench_screenshots --decode FILE        (child) full decode, best of runs
//   bench_screenshots --idle               (child) nothing: the baseline
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "paint.h"
#include "service/screenshots.h"

using namespace vellik;

namespace {

constexpr int width = 3840;
constexpr int height = 2160;
constexpr int runs = 5;
constexpr int usualQuality = 75;

// Processor time of this process: steadier than wall time on a machine
// that others share.
double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

long peakKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    long peak = 0;
    char line[256];
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::strtol(line + 6, nullptr, 10);
    }
    if (status) std::fclose(status);
    return peak;
}

// The reference: the whole picture into one buffer, as libpng's own
// whole-image read does it, with the same conversions as the lookup.
bool decodePNG(const std::string& path, std::vector<png_byte>& pixels) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    pixels.resize(rowBytes * h);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels.data() + rowBytes * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

bool decodeJPEG(const std::string& path, std::vector<JSAMPLE>& pixels) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);   // a failure ends the child, which the parent reports
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    size_t rowBytes = static_cast<size_t>(info.output_width) * info.output_components;
    pixels.resize(rowBytes * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + rowBytes * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return true;
}

// The child: best time of runs, then the process's peak memory.
int child(const std::string& mode, const std::string& path) {
    double best = 1e9;
    std::string what;
    for (int i = 0; i < runs && mode != "--idle"; ++i) {
        double start = cpuSeconds();
        if (mode == "--find") {
            auto packet = readPacket(path);
            if (!packet || !*packet) {
                std::fprintf(stderr, "no packet in %s: %s\n", path.c_str(), packet ? "none" : packet.error().message.c_str());
                return 1;
            }
            what = (*packet)->path;
        } else {
            std::vector<unsigned char> pixels;
            bool ok = path.ends_with(".png") ? decodePNG(path, pixels) : decodeJPEG(path, pixels);
            if (!ok) return 1;
            what = std::to_string(pixels.size()) + " bytes of pixels";
        }
        best = std::min(best, cpuSeconds() - start);
    }
    std::printf("%.6f %ld %s\n", mode == "--idle" ? 0.0 : best, peakKiB(), what.c_str());
    return 0;
}

struct Measured {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

Measured measure(const char* mode, const std::string& path) {
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/proc/self/exe", "bench_screenshots", mode, path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Measured m;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text.c_str(), "%lf %ld", &m.seconds, &m.peakKiB) == 2;
    return m;
}

std::string generate(const std::string& dir, bool png, bool nearTop) {
    testing::Canvas canvas(width, height);
    std::string bytes = testing::packetBytes(0x5eed, 17, "/npc=448/hogger?from=screenshot");
    double cell = height * 8.0 / 768;
    double rows = std::ceil(bytes.size() * 8 / 120.0);
    double top = nearTop ? 40 : height - 40 - rows * cell;
    testing::paintStrip(canvas, bytes, top);
    std::string name = dir + "/" + (nearTop ? "top" : "bottom") + (png ? ".png" : ".jpg");
    std::string data = png ? testing::encodePNG(canvas) : testing::encodeJPEG(canvas, usualQuality);
    FILE* file = std::fopen(name.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) return child(argv[1], argc >= 3 ? argv[2] : "");

    std::string dir = std::filesystem::temp_directory_path() / ("bench_screenshots." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::pair<std::string, std::string>> files;
    for (bool png : {true, false}) {
        for (bool nearTop : {true, false}) {
            std::string path = generate(dir, png, nearTop);
            files.push_back({std::string(png ? "PNG " : "JPEG") + (nearTop ? " strip near top" : " strip near bottom"), path});
        }
    }

    Measured idle = measure("--idle", "");
    const double pixelMiB = width * height * 4 / 1048576.0;
    std::printf("pictures %dx%d; whole RGBA pixel buffer %.1f MiB; child baseline %.1f MiB\n", width, height, pixelMiB,
                idle.peakKiB / 1024.0);
    std::printf("%-26s %8s %12s %12s %7s %12s %12s %9s\n", "", "file MB", "find cpu s", "decode cpu s", "ratio", "find MiB",
                "decode MiB", "find/px");
    bool met = idle.ok;
    for (const auto& [name, path] : files) {
        // Alternated, so that a busy moment of the machine hits both alike.
        Measured find, decode;
        for (int round = 0; round < 3; ++round) {
            for (auto [mode, best] : {std::pair{"--find", &find}, std::pair{"--decode", &decode}}) {
                Measured m = measure(mode, path);
                if (round == 0 || !m.ok || m.seconds < best->seconds) *best = m;
                if (!m.ok) break;
            }
        }
        if (!find.ok || !decode.ok) {
            std::printf("%-26s a run failed (find %d, decode %d)\n", name.c_str(), find.ok, decode.ok);
            met = false;
            continue;
        }
        double ratio = find.seconds / decode.seconds;
        double findMiB = (find.peakKiB - idle.peakKiB) / 1024.0;
        double decodeMiB = (decode.peakKiB - idle.peakKiB) / 1024.0;
        bool top = name.find("top") != std::string::npos;
        bool ok = ratio <= (top ? 0.2 : 1.2) && findMiB <= pixelMiB / 8;
        met = met && ok;
        std::printf("%-26s %8.1f %12.4f %12.4f %7.3f %12.1f %12.1f %9.3f %s\n", name.c_str(),
                    std::filesystem::file_size(path) / 1e6, find.seconds, decode.seconds, ratio, findMiB, decodeMiB,
                    findMiB / pixelMiB, ok ? "" : "(goal missed)");
    }
    std::printf("goals (time near top <= 0.2x, near bottom <= 1.2x of a full decode; peak memory above the baseline\n"
                "<= 1/8 of the pixel buffer): %s\n",
                met ? "met" : "NOT met");
    std::filesystem::remove_all(dir);
    return met ? 0 : 1;
}
