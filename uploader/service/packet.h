// Lookup packets: the strip of black and white cells that the addon paints
// into a screenshot, its geometry, the row search that finds it while the
// picture is being decoded, and the checks a packet must pass.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/picture.h"

namespace vellik {

struct LookupPacket {
    std::uint32_t session = 0;
    std::uint32_t sequence = 0;
    std::string path;

    bool operator==(const LookupPacket&) const = default;
};

// The packet's first four bytes.
inline constexpr std::string_view packetMagic = "ORV2";
// Data columns of the strip; the strip itself is two cells wider.
inline constexpr int stripColumns = 120;

// Where the strip's cells lie in a picture of that size (fractional pixels).
struct StripGeometry {
    int width = 0;
    int height = 0;
    double cell = 0;   // height * 8 / 768
    double left = 0;   // left edge of the first data column
    // Whole-pixel x of every data column's sample point; -1 outside the picture.
    std::vector<int> columns;
};

StripGeometry stripGeometry(int width, int height);

// The whole-pixel y of strip row `row` for a strip whose top edge is `top`.
int sampleRow(const StripGeometry& strip, int top, int row);

// The packet's bit samples of one picture row: bit c is data column c.
using RowBits = std::array<std::uint8_t, stripColumns / 8>;

// The cells of a strip at one `top`, read from rows already sampled; rows
// below the picture read 0.
struct Cells {
    const StripGeometry* strip = nullptr;
    int top = 0;
    int firstRow = 0;                      // picture row of rows[0]
    const std::deque<RowBits>* rows = nullptr;
};

// Byte n of the packet at cells: its eight bits, most significant first.
std::uint8_t byteAt(const Cells& cells, std::size_t n);

// The packet read at cells, when it is complete, has a good checksum and a
// public path. The magic is compared byte by byte; reading stops at the
// first difference.
std::optional<LookupPacket> readStrip(const Cells& cells);

// The packet in bytes (magic, session, sequence, length, path, Adler-32).
std::optional<LookupPacket> decodePacket(std::string_view bytes);

// A path that may follow the site's origin: starts with one "/", valid
// UTF-8, no control character of U+0000-U+00FF and no backslash.
bool publicPath(std::string_view path);

// The row search, fed one picture row at a time from the top: every
// whole-pixel `top` is tried in order and the first that holds a packet
// wins. A `top` whose magic differs costs at most four bytes; only the
// sampled bits of rows that a possible packet still needs are kept.
class PacketSearch {
public:
    PacketSearch(int width, int height);

    const StripGeometry& strip() const { return strip_; }
    // The picture columns the search samples (-1: outside the picture).
    const std::vector<int>& columns() const { return strip_.columns; }
    // Picture row y; false once the search is over (found, or no packet can
    // start any more).
    bool row(int y, const SampleRow& samples);
    // The picture has no more rows: positions still open are read with the
    // missing rows as 0.
    void finish();

    const std::optional<LookupPacket>& found() const { return found_; }
    // Found, or no packet can start or end any more; true from the start
    // when the magic does not fit the picture.
    bool done() const;

private:
    struct Candidate {
        int top;
        int lastRow;   // picture row of the packet's last strip row
    };

    bool magicAt(const SampleRow& samples) const;
    void keep(int y, const SampleRow& samples);
    // Decides the oldest open positions whose rows have all been seen
    // (every open one when the picture has ended).
    void settle(int y, bool ended);

    StripGeometry strip_;
    int nextTop_ = 0;
    std::deque<Candidate> open_;
    std::deque<RowBits> rows_;
    int firstRow_ = 0;
    std::optional<LookupPacket> found_;
};

}  // namespace vellik
