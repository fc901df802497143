// The upload pass pipeline on one large save: convert (parse plus encode),
// hash and compress, against `gzip -6` compressing the same JSON text, both
// measured in this run.
//
//   bench_upload [megabytes]   (default 64)
//
// Bar: the whole pipeline at least 1.5 times as fast as gzip -6 alone, its
// output no larger than gzip -6's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/digest.h"
#include "common/files.h"
#include "records/compress.h"
#include "records/lua.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
    int megabytes = argc > 1 ? std::atoi(argv[1]) : 64;
    char folder[] = "/tmp/bench-upload-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    std::string dir = folder;
    std::string lua = dir + "/Quillmere.lua", json = dir + "/save.json";

    if (run(std::string(VELLIK_BENCH_LUA) + " --generate " + lua + " " + std::to_string(megabytes) + " >/dev/null") != 0) {
        std::fprintf(stderr, "could not generate the save\n");
        return 1;
    }
    auto source = vellik::readFile(lua, vellik::maxSavedVariables);
    if (!source) return 1;
    double mb = static_cast<double>(source->size()) / 1e6;

    // The pipeline, as a pass runs it for one changed save.
    auto start = Clock::now();
    auto vars = vellik::parseSavedVariables(std::move(*source));
    if (!vars) {
        std::fprintf(stderr, "parse: %s\n", vars.error().message.c_str());
        return 1;
    }
    double parsed = since(start);
    auto text = vellik::encodeJSON(*vars);
    if (!text) return 1;
    double encoded = since(start);
    std::string hash = vellik::digest(*text);
    double hashed = since(start);
    std::string gz = vellik::compress(*text);
    double pipeline = since(start);

    if (!vellik::writeAtomic(json, *text)) return 1;
    // The reference: gzip -6 compressing the same JSON text.
    auto gzipStart = Clock::now();
    if (run("gzip -6 -c " + json + " > " + dir + "/save.json.gz") != 0) return 1;
    double gzipTime = since(gzipStart);
    long gzipSize = 0;
    if (auto g = vellik::readFile(dir + "/save.json.gz", vellik::maxSavedVariables)) gzipSize = static_cast<long>(g->size());

    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("save: %.1f MB of SavedVariables, %.1f MB of JSON\n", mb, static_cast<double>(text->size()) / 1e6);
    std::printf("pipeline: %.3f s (parse %.3f, encode %.3f, hash %.3f, compress %.3f) = %.1f MB/s\n", pipeline, parsed,
                encoded - parsed, hashed - encoded, pipeline - hashed, mb / pipeline);
    std::printf("compressed: %zu bytes here, %ld bytes by gzip -6\n", gz.size(), gzipSize);
    std::printf("gzip -6 alone: %.3f s\n", gzipTime);
    const bool met = gzipTime / pipeline >= 1.5 && static_cast<long>(gz.size()) <= gzipSize;
    std::printf("ratio (gzip -6 time / pipeline time): %.2f (bar: at least 1.50, output no larger) %s\n",
                gzipTime / pipeline, met ? "PASS" : "FAIL");
    std::printf("peak memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);

    run("rm -rf " + dir);
    return 0;
}
