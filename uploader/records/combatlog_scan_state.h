// Where the scan of one line stands, as the builds of the scanner share it.
// Plain data without library types: the AVX2 build includes it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellik::scan {

struct ScanState {
    const char* text = nullptr;
    size_t size = 0;       // bytes of the line, or of the buffer while its end is not known
    bool ended = false;    // size is the line's end (its line feed, or the caller said so)
    size_t found = 0;      // separators found so far; may run past the ones asked for
    uint32_t* ends = nullptr;  // ends[i]: the separator after field i
    size_t next = 0;       // start of the next block to scan
    uint64_t inside = 0;   // all ones when the next block starts inside quotes
    // Bit i: field i holds a double quote (fields below 64 whose bytes
    // were scanned, the skipped ones aside).
    uint64_t quotedFields = 0;
    // Separators with an index in [skipFrom, skipTo) are counted but need
    // not be written to ends: no rule looks at the fields they end.
    size_t skipFrom = 0;
    size_t skipTo = 0;
};

// The entry points of one build of the scanner.
struct Scanner {
    // Scans on until want separators are known or the line ends; see
    // combatlog_scan_blocks.h.
    void (*scan)(ScanState& state, size_t want);
    // Where the first two consecutive spaces of the avail bytes at p start,
    // or SIZE_MAX; *feed is where a line feed comes before them, else
    // SIZE_MAX. May read 64 bytes past avail.
    size_t (*gap)(const char* p, size_t avail, size_t* feed);
    // The first line feed of text in [from, size), or size. May read 64
    // bytes past size.
    size_t (*feed)(const char* text, size_t from, size_t size);
};

}  // namespace vellik::scan
