#include "records/compress.h"

#include <libdeflate.h>
#include <memory>

namespace vellik {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::string compress(std::string_view raw) {
    // One compressor per thread: creating one costs more than a small save.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(6));
    std::string out(libdeflate_gzip_compress_bound(compressor.get(), raw.size()), '\0');
    size_t n = libdeflate_gzip_compress(compressor.get(), raw.data(), raw.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

}  // namespace vellik
