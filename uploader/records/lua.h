// The SavedVariables reader: the strict subset of Lua that the game writes
// into an addon's save file (top-level assignments of nested table
// constructors), read into a compact value tree and written out as the
// uploader's JSON text.
//
// The tree is built for the hottest path of the uploader (files of tens of
// megabytes, converted at every change): the file's bytes are kept and
// strings, numbers and keys are slices of them (a string with escapes is
// decoded in place, which never makes it longer); every table's entries sit
// contiguous in one chunked arena of 20-byte records. A tree stays well below
// the size of its file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/memory.h"

namespace vellik {

// What a key slot holds and where its bytes live.
enum class LuaKey : uint8_t {
    position,     // a positional entry: keyAt is its index (1, 2, ...)
    integer,      // a bracketed integer key: canonical decimal text in source
    text,         // a name or a string or number key in source, JSON-safe as is
    escapedText,  // a string key in source whose JSON form needs escapes
    extra,        // a name in extra (setVariable)
};

// What a value slot holds and where its bytes live.
enum class LuaKind : uint8_t {
    nil,          // only while parsing: a key whose value was nil
    false_,
    true_,
    number,       // the number's text as written, in source
    text,         // a string in source, JSON-safe as is
    escapedText,  // a string in source whose JSON form needs escapes
    array,        // entries at..at+size-1 of the arena, in order
    object,       // entries at..at+size-1 of the arena, keys in ascending byte order
    json,         // finished JSON text in extra (setVariable)
};

struct LuaEntry {
    uint32_t keyAt = 0;  // offset of the key's bytes, or the position
    uint32_t keySize = 0;
    uint32_t at = 0;     // offset of the value's bytes, or the first arena entry
    uint32_t size = 0;   // bytes, or entries
    LuaKey keyKind = LuaKey::text;
    LuaKind kind = LuaKind::nil;
};

// Where the next chunk is cut from the last page block, and the room there.
// A tree moved elsewhere takes it along: the one left behind cuts nothing
// from blocks it no longer holds.
struct BlockCursor {
    char* next = nullptr;
    size_t left = 0;
    BlockCursor() = default;
    BlockCursor(BlockCursor&& other) noexcept
        : next(std::exchange(other.next, nullptr)), left(std::exchange(other.left, 0)) {}
    BlockCursor& operator=(BlockCursor&& other) noexcept {
        next = std::exchange(other.next, nullptr);
        left = std::exchange(other.left, 0);
        return *this;
    }
};

// A chunk of the arena: its own heap block, or cut from a page block that
// the tree holds (see SavedVariables::blocks).
struct ChunkFree {
    bool own = true;
    void operator()(LuaEntry* chunk) const {
        if (own) delete[] chunk;
    }
};
using ArenaChunk = std::unique_ptr<LuaEntry[], ChunkFree>;

// One parsed file: its top-level variables and everything they hold.
struct SavedVariables {
    static constexpr uint32_t chunkBits = 12;

    std::string source;  // the file's bytes; strings with escapes decoded in place
    std::string extra;   // names and JSON texts added with setVariable
    std::vector<ArenaChunk> chunks;  // the arena, 4096 entries per chunk
    // The arena of a large file is cut from blocks of large pages: tens of
    // megabytes of entries then take a few dozen page faults, not thousands,
    // and the writer's walk through them misses the TLB far less.
    bool largeArena = false;
    std::vector<PageBlock> blocks;  // held for their chunks
    BlockCursor cut;
    uint32_t count = 0;             // entries in the arena
    std::vector<LuaEntry> globals;  // the top-level variables, names in ascending byte order
    std::vector<uint64_t> globalBytes;  // the length of each one's JSON value, for the writer
    // The JSON length of every table of measuredTable bytes or more, by its
    // first entry in the arena (ascending), for a writer that starts in the
    // middle of the text; smaller ones are quickly measured again.
    static constexpr uint64_t measuredTable = 256;
    std::vector<uint32_t> tableAt;
    std::vector<uint64_t> tableBytes;

    const LuaEntry& entry(uint32_t i) const { return chunks[i >> chunkBits][i & ((1u << chunkBits) - 1)]; }
    LuaEntry& entry(uint32_t i) { return chunks[i >> chunkBits][i & ((1u << chunkBits) - 1)]; }
    // Room for n more entries at the arena's end; returns the first one's index.
    uint32_t grow(uint32_t n);
    ArenaChunk newChunk();
    // Gives back the pages of the last block that no chunk was cut from.
    void releaseBlockRest();
};

// Reads a SavedVariables file. Every failure stops at the first error and is
// reported with its line ("line 12: duplicate key \"x\""); nothing partial is
// returned. A variable assigned nil is not in the result. Long comments are
// skipped like white space (the game writes "nil --[[ inf ]]"); tables may
// nest 1000 deep; the file must be smaller than 4 GiB. Tables are read with
// an explicit stack, so any thread's stack will do.
//
// A large file is read in two parts on two threads where the machine has a
// second core: from a line past the middle to the end of the table around
// it is read beside the part before it. how chooses otherwise (for tests);
// the result is the same whatever the choice.
// The largest file the reader takes, and what it says of a larger one.
inline constexpr size_t maxSavedVariables = UINT32_MAX - 1;
inline constexpr const char* tooLargeSave = "file is larger than 4 GiB";

struct LuaSplit {
    enum Mode { automatic, none, at } mode = automatic;
    uint32_t offset = 0;  // for at: where the second part begins, any byte
};
Result<SavedVariables> parseSavedVariables(std::string source, LuaSplit how = {});

// Sets a top-level variable to a JSON value, replacing one of that name.
// The value is written as encodeJSON(value) writes it.
Status setVariable(SavedVariables& vars, std::string_view name, const Json& value);

// The uploader's JSON text of a file's variables: compact, object keys in
// ascending byte order, numbers as written in the file, "<", ">" and "&" as
// they are, U+2028 and U+2029 escaped. The same file always gives the same text.
// A large text is written by two threads where the machine has a second
// core; threads chooses otherwise (for tests). The text is the same.
enum class JsonThreads { automatic, one, two };
Result<std::string> encodeJSON(const SavedVariables& vars, JsonThreads threads = JsonThreads::automatic);

// The same text, for a tree that is no longer needed: the pages of the
// file's texts are given back as soon as their tables are written, so that
// a large save and its text are never both whole in memory.
Result<std::string> encodeJSON(SavedVariables&& vars, JsonThreads threads = JsonThreads::automatic);

// The same text for a caller that needs only what it computes from it (its
// hash): handed to take in pieces of about a megabyte, in order, and never
// whole in memory. Where the machine has a second core, take runs on a
// thread of its own while the next piece is written.
Status streamJSON(SavedVariables&& vars, const std::function<void(std::string_view)>& take);

// The same JSON form for a JSON value (the upload body, the combat-log
// facts): object members in the value's own order; invalid UTF-8 in a string
// becomes U+FFFD; a number that is not finite is an error.
Result<std::string> encodeJSON(const Json& value);

}  // namespace vellik
