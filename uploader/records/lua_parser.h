// The SavedVariables parser's own parts, shared by the reader and by the
// reading of a file's second part on a thread of its own.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "records/lua.h"
#include "records/lua_lexer.h"

namespace vellik::luaparse {

// Real saves nest up to 100 levels (the game's own limit); deeper input is
// refused before its frames cost more memory than the file is worth.
constexpr size_t maxDepth = 1000;

// An entry of a table still being read, with what a duplicate key report needs.
struct Pending {
    LuaEntry entry;
    uint32_t line = 0;  // the line the field starts on
    uint32_t seq = 0;   // the field's place in its table
};

// A table constructor being read; its entries are pending[base...].
struct TableBuilder {
    size_t base = 0;
    uint32_t next = 1;        // the next positional index
    bool positional = true;   // every key so far was positional: no duplicates possible
    bool onlyInts = true;     // every entry stored so far has an integer key
    uint32_t stored = 0;      // entries with a value
    uint32_t lastStored = 0;  // position of the last stored positional entry
    uint64_t valueBytes = 0;  // JSON length of the stored values
    uint64_t keyBytes = 0;    // JSON length of their keys with colons, should the table be an object
};

size_t decimalDigits(uint64_t v);

// The JSON length of a key as the writer writes it.
uint64_t keyJsonSize(const char* src, const LuaEntry& e);

// A field's place in its table's sorted order (see Parser::result).
struct SortKey {
    uint64_t prefix = 0;  // the key's first bytes
    uint32_t index = 0;   // the field, counted from the table's first
};

struct Parser {
    SavedVariables& vars;
    Lexer lex;
    Token tok;
    std::vector<Pending> pending;
    std::vector<SortKey> order;  // room for sorting a table's keys
    std::vector<TableBuilder> open;
    std::optional<Error> failure;
    const char* texts = nullptr;  // where token and key texts are: the file, or the second part's copies
    static constexpr uint32_t releaseStep = 1u << 20;
    uint32_t released = 0;  // the file's pages before this are handed back, but for the texts kept
    struct Split* split = nullptr;  // the second part, read beyond lex.limit on another thread

    // For the second part only: it starts inside tables begun before it,
    // as many as there are, and reads on through the brackets that close
    // them up to the one that closes the outermost.
    bool second = false;
    bool topLevel = false;  // past them: the assignments that follow, up to the end of input
    std::vector<struct Level>* levels = nullptr;  // what it read of each of those tables
    std::vector<struct Global>* globals = nullptr;  // and the assignments after them
    int64_t excess = INT64_MIN;  // the most tables it opened beyond the one it stood in
    const std::atomic<bool>* abandoned = nullptr;  // set when the first part no longer needs it
    // For the first part: a second part joined that read on to the end of
    // input; its assignments are taken on once the table it ended in is.
    struct Split* tail = nullptr;
    uint32_t tailLines = 0;  // the lines before the second part

    explicit Parser(SavedVariables& v) : vars(v) {
        lex.src = vars.source.data();
        lex.end = static_cast<uint32_t>(vars.source.size());
        texts = lex.src;
    }

    bool run();
    bool runTable();
    bool runAssignments();
    bool joinAssignments(std::unordered_set<std::string_view>& names);
    bool advance();
    bool advanceToField();
    bool punctuation(char c);
    bool unexpected(const Token& t);
    bool fail(Error error);
    std::optional<Error> firstDuplicate(size_t from, size_t to) const;
    bool value(LuaEntry& out, uint64_t& bytes, bool inTable = false);
    bool scalar(const Token& t, LuaEntry& out, uint64_t& bytes);
    bool fieldKey(TableBuilder& table, LuaEntry& key);
    bool bracketKey(LuaEntry& key);
    bool keyText(LuaEntry& key);
    bool result(TableBuilder& table, LuaEntry& out, uint64_t& bytes);
    bool closeTable(LuaEntry& out, uint64_t& bytes);
    void store(const LuaEntry& v, uint64_t bytes);
    bool closeLevel();
};

// Reading a large file in two parts: the first part is read by the parser
// up to a line where a table's field starts; the rest of that table, and of
// every table around it, is read meanwhile on a second thread and joined on
// when the parser arrives there in the very state the second part assumed. If it arrives otherwise, or
// the second part failed, the second part is dropped and the parser reads
// on by itself, so the result is always what one thread alone would give.

// What the second part read of one of the tables begun before it: the
// fields after the ones the first part reads, up to its closing bracket.
struct Level {
    std::vector<Pending> pending;  // those fields
    TableBuilder table;            // what it learnt of them
    uint32_t closedAt = 0;         // the bracket that closes the table,
    uint32_t closedLine = 0;       // on this line, counting from 1 at the split
    uint32_t copied = 0;           // the texts copied out up to that bracket
};

// An assignment the second part read after the outermost table.
struct Global {
    LuaEntry entry;     // the value; its key is the name
    uint64_t bytes = 0;  // its JSON length
    uint32_t line = 0;   // the name's line, counting from 1 at the split
};

// The second part and what came of it.
struct Split {
    uint32_t at = 0;                 // where the second part begins, and the first part's limit
    uint32_t arena = 0;              // where its entries begin in the arena once joined
    SavedVariables vars;             // the second part's arena (its source is the file's)
    std::unique_ptr<char[]> copies;  // the second part's texts
    uint32_t copied = 0;
    std::vector<Level> levels;       // the tables it stood in, innermost first
    std::vector<Global> globals;     // the assignments after them, when it read on to the end
    bool toEnd = false;              // it did
    int64_t excess = INT64_MIN;      // the deepest it nested beyond them (see Parser)
    bool read = false;               // the second part was read without fault
    std::atomic<bool> abandoned{false};
    std::thread thread;
};

// Starts the second part where how says; nullptr when there is none.
std::unique_ptr<Split> startSplit(Parser& parser, LuaSplit how);

// At the limit: joins the second part to the tables being read, when the
// parser expects a field there (atField) and as many tables are open as the
// second part closed, or drops it. Then reads the token that follows, as
// advance() would.
bool reachSplit(Parser& parser, bool atField);

// Stops the second part, wherever it is, and waits for it.
void dropSplit(Split& split);

// The parser's hottest functions, inline.

[[gnu::always_inline]] inline bool Parser::advance() {
    if (!lex.next(tok)) return fail(lex.error);
    if (tok.kind == Lexer::atLimit) [[unlikely]] return reachSplit(*this, false);
    return true;
}

// The same, where a field or the closing bracket of the innermost table may follow.
[[gnu::always_inline]] inline bool Parser::advanceToField() {
    if (!lex.next(tok)) return fail(lex.error);
    if (tok.kind == Lexer::atLimit) [[unlikely]] return reachSplit(*this, true);
    return true;
}

// The punctuation c next, without a token of its own: it is read straight
// from the file where it is there, as it nearly always is, and otherwise as
// a token, which makes the error.
[[gnu::always_inline]] inline bool Parser::punctuation(char c) {
    if (!lex.skipSpace()) return fail(lex.error);
    if (lex.src[lex.pos] == c && lex.pos < lex.limit) {
        ++lex.pos;
        return true;
    }
    if (!advance()) return false;
    return tok.kind == c || unexpected(tok);
}

}  // namespace vellik::luaparse
