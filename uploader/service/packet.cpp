/*
 * Reads a lookup packet out of a screenshot's strip of black and white cells. stripGeometry scales
 * the strip to the picture's height and places each data column's sample point. PacketSearch takes
 * picture rows from the top, tries each whole-pixel top whose first strip row is the current row,
 * and opens a candidate when the magic, the length and the path's leading slash look right. It
 * keeps only the row bits open candidates still need, and settle reads a candidate through
 * readStrip once its last row has arrived; decodePacket then checks the Adler-32 and the path.
 */
#include "service/packet.h"

#include <libdeflate.h>

namespace vellik {
namespace {

// Bytes 0-13 (magic, session, sequence, length) and the path's first byte
// all lie in the strip's first row.
constexpr std::size_t headerSize = 14;
// The header plus the four-byte Adler-32 at the end, so a path of length L makes an 18 + L byte
// packet.
constexpr std::size_t packetOverhead = 18;

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

bool bitOf(const RowBits& bits, int column) {
    // Column 0 is the most significant bit of byte 0; column 9 is bit 6 (mask 0x40) of byte 1.
    return (bits[static_cast<std::size_t>(column) / 8] >> (7 - column % 8)) & 1;
}

// Byte n of a strip whose first row has been sampled into samples.
std::uint8_t firstRowByte(const SampleRow& samples, std::size_t n) {
    std::uint8_t value = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) value = static_cast<std::uint8_t>(value << 1 | (samples.gray(8 * n + bit) >= 128));
    return value;
}

// Whether the magic's one bits fall inside the picture at all; when they do
// not, no row can hold a packet.
bool magicFits(const StripGeometry& strip) {
    for (std::size_t n = 0; n < packetMagic.size(); ++n) {
        for (int bit = 0; bit < 8; ++bit) {
            bool one = (static_cast<std::uint8_t>(packetMagic[n]) >> (7 - bit)) & 1;
            if (one && strip.columns[8 * n + bit] < 0) return false;
        }
    }
    return true;
}

}  // namespace

StripGeometry stripGeometry(int width, int height) {
    StripGeometry strip;
    strip.width = width;
    strip.height = height;
    // The cell size scales with the height: 768 rows give 8-pixel cells, 1080 rows give 11.25.
    strip.cell = static_cast<double>(height) * 8 / 768;
    // The strip is 122 cells wide and centred, and its first data column starts one cell in; width
    // 1024 and height 768 give cell 8 and left (1024 - 976) / 2 + 8 = 32, so column 0 samples x =
    // 36.
    strip.left = (static_cast<double>(width) - 122 * strip.cell) / 2 + strip.cell;
    strip.columns.resize(stripColumns);
    for (int column = 0; column < stripColumns; ++column) {
        // Truncated toward zero, as the addon's painting assumes.
        int x = static_cast<int>(strip.left + (column + 0.5) * strip.cell);
        strip.columns[column] = x >= 0 && x < width ? x : -1;
    }
    return strip;
}

int sampleRow(const StripGeometry& strip, int top, int row) {
    double y = top + (row + 0.5) * strip.cell;
    // A row at or below the bottom comes back as the height, which byteAt treats as missing and
    // reads as 0.
    return y >= strip.height ? strip.height : static_cast<int>(y);
}

std::uint8_t byteAt(const Cells& cells, std::size_t n) {
    std::uint8_t value = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
        std::size_t k = 8 * n + bit;
        // Bit k lies in strip row k / 120 and column k % 120; byte 15's first bit, k = 120, is
        // column 0 of strip row 1.
        int y = sampleRow(*cells.strip, cells.top, static_cast<int>(k / stripColumns));
        bool one = false;
        if (y < cells.strip->height) {
            one = bitOf((*cells.rows)[static_cast<std::size_t>(y - cells.firstRow)], static_cast<int>(k % stripColumns));
        }
        value = static_cast<std::uint8_t>(value << 1 | one);
    }
    return value;
}

std::optional<LookupPacket> readStrip(const Cells& cells) {
    std::string bytes;
    for (std::size_t n = 0; n < headerSize; ++n) {
        bytes.push_back(static_cast<char>(byteAt(cells, n)));
        if (n < packetMagic.size() && bytes[n] != packetMagic[n]) return std::nullopt;
    }
    std::size_t length = bigEndian(bytes, 12, 2);
    // A length of 5 reads up to byte 22: the header, five path bytes and the checksum.
    for (std::size_t n = headerSize; n < packetOverhead + length; ++n) bytes.push_back(static_cast<char>(byteAt(cells, n)));
    return decodePacket(bytes);
}

std::optional<LookupPacket> decodePacket(std::string_view bytes) {
    if (bytes.size() < packetOverhead) return std::nullopt;
    std::size_t body = bytes.size() - 4;
    std::uint32_t sum = libdeflate_adler32(1, bytes.data(), body);
    if (sum != bigEndian(bytes, body, 4)) return std::nullopt;
    LookupPacket packet;
    packet.session = bigEndian(bytes, 4, 4);
    packet.sequence = bigEndian(bytes, 8, 4);
    // The path is whatever lies between the header and the checksum, so its size follows from the
    // byte count, not from the length field.
    packet.path = std::string(bytes.substr(headerSize, body - headerSize));
    if (!publicPath(packet.path)) return std::nullopt;
    return packet;
}

bool publicPath(std::string_view path) {
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
    for (std::size_t i = 0; i < path.size();) {
        auto c = static_cast<std::uint8_t>(path[i]);
        std::uint32_t code;
        std::size_t size;
        // The lead byte sets the sequence length and its payload bits; 0xc0, 0xc1 and 0xf5 upward
        // can only start overlong or out-of-range forms and fall to the refusal below.
        if (c < 0x80) {
            code = c;
            size = 1;
        } else if (c >= 0xc2 && c <= 0xdf) {
            code = c & 0x1f;
            size = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            code = c & 0x0f;
            size = 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            code = c & 0x07;
            size = 4;
        } else {
            return false;
        }
        if (i + size > path.size()) return false;
        for (std::size_t k = 1; k < size; ++k) {
            auto next = static_cast<std::uint8_t>(path[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = code << 6 | (next & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((size == 3 && code < 0x800) || (size == 4 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        // This also refuses C1 controls: U+0085 arrives as 0xc2 0x85 and decodes to 0x85.
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == '\\') return false;
        i += size;
    }
    return true;
}

PacketSearch::PacketSearch(int width, int height) : strip_(stripGeometry(width, height)) {
    // No row can start a packet when the magic does not fit the picture.
    if (!magicFits(strip_)) nextTop_ = height;
}

bool PacketSearch::done() const {
    // Over once a packet is found, or once nothing is open and no later top leaves room for a
    // whole cell above the bottom.
    return found_.has_value() || (open_.empty() && !(nextTop_ + strip_.cell <= strip_.height));
}

bool PacketSearch::magicAt(const SampleRow& samples) const {
    for (std::size_t n = 0; n < packetMagic.size(); ++n) {
        if (firstRowByte(samples, n) != static_cast<std::uint8_t>(packetMagic[n])) return false;
    }
    return true;
}

void PacketSearch::keep(int y, const SampleRow& samples) {
    if (rows_.empty()) firstRow_ = y;
    // row and its top loop may both keep the same y; a row already stored is not stored twice.
    if (firstRow_ + static_cast<int>(rows_.size()) > y) return;
    RowBits bits{};
    for (int column = 0; column < stripColumns; ++column) {
        if (samples.gray(static_cast<std::size_t>(column)) >= 128) bits[column / 8] |= static_cast<std::uint8_t>(0x80 >> (column % 8));
    }
    rows_.push_back(bits);
}

bool PacketSearch::row(int y, const SampleRow& samples) {
    if (done()) return false;
    if (!open_.empty()) keep(y, samples);
    // Every `top` whose first strip row is this picture row.
    while (nextTop_ + strip_.cell <= strip_.height && sampleRow(strip_, nextTop_, 0) <= y) {
        int top = nextTop_++;
        // A top whose first strip row lies above y is skipped, as is one whose first row lacks the
        // magic.
        if (sampleRow(strip_, top, 0) < y || !magicAt(samples)) continue;
        keep(y, samples);
        Cells cells{&strip_, top, firstRow_, &rows_};
        std::size_t length = static_cast<std::size_t>(byteAt(cells, 12)) << 8 | byteAt(cells, 13);
        // A path must start with "/"; one whose last byte lies wholly below
        // the picture holds a 0 byte and cannot be public either.
        int inside = 0;
        while (sampleRow(strip_, top, inside) < strip_.height) ++inside;
        if (length == 0 || byteAt(cells, headerSize) != '/' ||
            8 * (headerSize - 1 + length) >= static_cast<std::size_t>(stripColumns) * inside) {
            continue;
        }
        // Strip rows the whole packet spans, rounded up: a length of 5 needs 8 * 23 = 184 bits,
        // two rows.
        int rows = static_cast<int>((8 * (packetOverhead + length) + stripColumns - 1) / stripColumns);
        open_.push_back({top, sampleRow(strip_, top, rows - 1)});
    }
    settle(y, false);
    return !done();
}

void PacketSearch::finish() {
    settle(strip_.height, true);
}

void PacketSearch::settle(int y, bool ended) {
    // Only the front is read, so a candidate that is complete waits behind an older one still
    // open, and the first good read ends the search.
    while (!found_ && !open_.empty() && (ended || open_.front().lastRow <= y)) {
        Cells cells{&strip_, open_.front().top, firstRow_, &rows_};
        found_ = readStrip(cells);
        open_.pop_front();
    }
    if (found_) return;
    // Rows above the oldest open position are no longer needed.
    int needed = open_.empty() ? y + 1 : sampleRow(strip_, open_.front().top, 0);
    while (!rows_.empty() && firstRow_ < needed) {
        rows_.pop_front();
        ++firstRow_;
    }
}

}  // namespace vellik
