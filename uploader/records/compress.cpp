#include "records/compress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vellik {

namespace {

constexpr int level = 6;

// Below this a save is compressed on the calling thread alone: starting
// threads and joining pieces would cost more than it saves.
constexpr size_t parallelFrom = 2u << 20;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* compressor() {
    // One compressor per thread: creating one costs more than a small save.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
    return c.get();
}

// Compressed output goes into room for the worst case, of which only what is
// written is ever touched (a save's worth of zeros would cost as much as the
// save), and is then kept at its size.
template <typename Write>
std::string written(size_t bound, Write write) {
    auto room = std::make_unique_for_overwrite<char[]>(bound);
    return std::string(room.get(), write(room.get(), bound));
}

std::string wholeGzip(std::string_view raw) {
    libdeflate_compressor* c = compressor();
    return written(libdeflate_gzip_compress_bound(c, raw.size()), [&](char* out, size_t room) {
        return libdeflate_gzip_compress(c, raw.data(), raw.size(), out, room);
    });
}

// One piece of the input as a raw deflate stream of its own.
struct Piece {
    std::string_view raw;
    std::string deflated;
    uint32_t crc = 0;
    bool ok = false;
};

// Turns a complete deflate stream into one that continues: its last block
// loses the final mark, and an empty stored block (a sync point) brings it
// to a byte boundary, so that the next piece's stream can follow directly.
// The last block is found by inflating the piece and stopping at every
// block boundary.
bool makeContinuing(std::string& deflated) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    auto* bytes = reinterpret_cast<unsigned char*>(deflated.data());
    s.next_in = bytes;
    s.avail_in = static_cast<uInt>(deflated.size());
    unsigned char sink[1 << 16];
    size_t header = 0;  // bit position of the block being inflated
    size_t end = 0;     // bit position just after the last block
    bool finished = false;
    for (;;) {
        s.next_out = sink;
        s.avail_out = sizeof sink;
        int rc = inflate(&s, Z_BLOCK);
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
        // Stopped at a block boundary: the next header, or after the last
        // block, where the final bits must be counted before padding.
        if ((s.data_type & 128) != 0) {
            size_t at = static_cast<size_t>(s.next_in - bytes) * 8 - (s.data_type & 7);
            if ((s.data_type & 64) != 0) {
                end = at;
                finished = true;
                break;
            }
            header = at;
        }
    }
    inflateEnd(&s);
    if (!finished || (bytes[header / 8] >> (header % 8) & 1) == 0) return false;

    bytes[header / 8] &= static_cast<unsigned char>(~(1u << (header % 8)));
    // Bits after the end are the stored block's header (three zero bits)
    // and the padding to the byte boundary.
    deflated.resize((end + 3 + 7) / 8, '\0');
    if (end % 8 != 0) deflated[end / 8] = static_cast<char>(deflated[end / 8] & ((1u << (end % 8)) - 1));
    deflated.append("\x00\x00\xff\xff", 4);
    return true;
}

void deflatePiece(Piece& piece, bool last) {
    libdeflate_compressor* c = compressor();
    piece.deflated = written(libdeflate_deflate_compress_bound(c, piece.raw.size()), [&](char* out, size_t room) {
        return libdeflate_deflate_compress(c, piece.raw.data(), piece.raw.size(), out, room);
    });
    const size_t n = piece.deflated.size();
    piece.crc = static_cast<uint32_t>(libdeflate_crc32(0, piece.raw.data(), piece.raw.size()));
    piece.ok = n != 0 && (last || makeContinuing(piece.deflated));
}

void putLE32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

// The pieces are compressed side by side and joined into one gzip member.
// Each piece starts without the previous one's history, which costs a few
// hundred bytes per piece on a save of many megabytes. No piece spans two
// parts: a short part is a piece of its own.
std::optional<std::string> parallelGzip(std::span<const std::string_view> parts, size_t total, unsigned threads) {
    const size_t count = std::max<size_t>(2, std::min<size_t>(threads * 2, total / (parallelFrom / 2)));
    const size_t step = total / count;
    std::vector<Piece> pieces;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        const size_t n = std::max<size_t>(1, (part.size() + step / 2) / step);
        for (size_t i = 0; i < n; ++i) {
            const size_t from = i * (part.size() / n), to = i + 1 == n ? part.size() : from + part.size() / n;
            Piece piece;
            piece.raw = part.substr(from, to - from);
            pieces.push_back(std::move(piece));
        }
    }
    const size_t made = pieces.size();
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < made;) deflatePiece(pieces[i], i + 1 == made);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (auto& h : helpers) h.join();

    size_t size = 18;
    for (const auto& p : pieces) {
        if (!p.ok) return std::nullopt;
        size += p.deflated.size();
    }
    std::string out;
    out.reserve(size);
    // The header libdeflate writes: no name, no time, unknown system.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    uLong crc = pieces[0].crc;
    for (size_t i = 0; i < made; ++i) {
        out += pieces[i].deflated;
        if (i > 0) crc = crc32_combine(crc, pieces[i].crc, static_cast<z_off_t>(pieces[i].raw.size()));
    }
    putLE32(out, static_cast<uint32_t>(crc));
    putLE32(out, static_cast<uint32_t>(total));
    return out;
}

}  // namespace

std::string compress(std::string_view raw) { return compress(std::span<const std::string_view>(&raw, 1)); }

std::string compress(std::span<const std::string_view> parts) {
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    const unsigned threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), 4u);
    if (total >= parallelFrom && (threads > 1 || parts.size() > 1)) {
        if (auto joined = parallelGzip(parts, total, threads)) return std::move(*joined);
    }
    if (parts.size() == 1) return wholeGzip(parts[0]);
    std::string raw;
    raw.reserve(total);
    for (std::string_view part : parts) raw += part;
    return wholeGzip(raw);
}

}  // namespace vellik
