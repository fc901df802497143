// The ".build.info" reader on arbitrary bytes. What it accepts must survive
// being written out again as a quoted table and read back (except cells that
// hold a carriage return before a line feed, which a line end inside quotes
// rightly loses).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/installation.h"

namespace {

std::string quoted(const std::string& cell) {
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto builds = vellik::parseBuildInfo(text);
    if (!builds) return 0;
    for (const auto& [product, version] : *builds) {
        if (product.find("\r\n") != std::string::npos || version.find("\r\n") != std::string::npos) return 0;
    }
    std::string table = "Version!STRING:0|Active|Product\r\n";
    for (const auto& [product, version] : *builds) table += quoted(version) + "|1|" + quoted(product) + "\r\n";
    auto again = vellik::parseBuildInfo(table);
    if (!again || *again != *builds) std::abort();
    return 0;
}
