#include "discovery/productdb.h"

#include <algorithm>
#include <optional>

#include "discovery/installation.h"
#include "common/files.h"

namespace vellik {

namespace {

// Field numbers of the messages read.
constexpr std::uint64_t databaseInstalls = 1;  // the file: one installed product entry
constexpr std::uint64_t installProduct = 2;    // product entry: the product code
constexpr std::uint64_t installSettings = 3;   // product entry: a settings message
constexpr std::uint64_t settingsPath = 1;      // settings: an install path

constexpr std::uint64_t maxFieldNumber = (1u << 29) - 1;

enum WireType { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

// varint = { 1xxxxxxx } 0xxxxxxx, at most ten bytes, the tenth 0 or 1.
std::optional<std::uint64_t> readVarint(std::string_view data, size_t& pos) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= data.size()) return std::nullopt;
        auto b = static_cast<std::uint8_t>(data[pos++]);
        if (i == 9) {
            if (b > 1) return std::nullopt;
            return value | static_cast<std::uint64_t>(b) << 63;
        }
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) return value;
    }
    return std::nullopt;
}

// Skips n bytes when that many remain.
bool skip(std::string_view data, size_t& pos, std::uint64_t n) {
    if (n > data.size() - pos) return false;
    pos += static_cast<size_t>(n);
    return true;
}

}  // namespace

std::vector<std::string_view> fields(std::string_view message, std::uint64_t number) {
    std::vector<std::string_view> found;
    size_t pos = 0;
    while (pos < message.size()) {
        // field = key value; key = varint(number << 3 | wire type)
        auto key = readVarint(message, pos);
        if (!key) break;
        std::uint64_t field = *key >> 3;
        if (field == 0 || field > maxFieldNumber) break;
        switch (*key & 7) {
            case varint:
                if (!readVarint(message, pos)) return found;
                break;
            case fixed64:
                if (!skip(message, pos, 8)) return found;
                break;
            case fixed32:
                if (!skip(message, pos, 4)) return found;
                break;
            case bytes: {
                auto length = readVarint(message, pos);
                if (!length || *length > message.size() - pos) return found;
                if (field == number) found.push_back(message.substr(pos, static_cast<size_t>(*length)));
                pos += static_cast<size_t>(*length);
                break;
            }
            default:  // groups (3, 4) and the undefined types 6 and 7
                return found;
        }
    }
    return found;
}

std::vector<std::string> productInstalls(std::string_view database, const std::vector<GameClient>& clients) {
    std::vector<std::string> paths;
    for (auto entry : fields(database, databaseInstalls)) {
        auto codes = fields(entry, installProduct);
        if (codes.size() != 1) continue;
        bool supported = std::any_of(clients.begin(), clients.end(),
                                     [&](const GameClient& c) { return c.product == codes[0]; });
        if (!supported) continue;
        for (auto settings : fields(entry, installSettings)) {
            for (auto path : fields(settings, settingsPath)) {
                if (!path.empty()) paths.push_back(cleanPath(path));
            }
        }
    }
    return paths;
}

std::vector<std::string> battleNetInstalls(const std::string& path) {
    ClientList clients = knownClients();
    if (clients->empty()) return {};
    // The launcher's file lists a few dozen products in a few kilobytes.
    constexpr size_t maxDatabase = size_t{16} << 20;
    auto data = readFile(path, maxDatabase);
    if (!data) return {};
    return productInstalls(*data, *clients);
}

}  // namespace vellik
