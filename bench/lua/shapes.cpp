/*
 * Writes benchmark saves of roughly a requested size in three shapes and maps shape names to
 * values and back. Generated and Utf8 each own a Writer, emit a fixed header, append one character
 * table at a time until the Writer's byte count reaches the target, then emit a fixed trailer, so
 * the result overshoots by up to one character plus the trailer. corpusFile instead writes
 * repeated, renamed copies of the corpus saves that the parser accepts. writeShape picks among the
 * three, and shapeNamed finds a shape by matching shapeName over allShapes.
 */
#include "shapes.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "common/files.h"
#include "records/lua.h"

namespace vellik::bench {

namespace {

// Buffered output of a generated save, with the picks of its random data.
class Writer {
public:
    // The Writer does not close out_; the caller keeps the stream open for the Writer's lifetime,
    // and the destructor writes whatever is still buffered.
    explicit Writer(FILE* out) : out_(out) {}
    ~Writer() { flush(); }

    // Counts bytes already passed to fwrite plus those still buffered, so the size loops see every
    // byte produced, not only the flushed ones.
    size_t written() const { return written_ + buf_.size(); }

    void put(const std::string& s) {
        buf_ += s;
        // Buffers up to a little over 1 MiB (1 << 20 = 1048576 bytes) before each write, keeping
        // the many small puts off the stream.
        if (buf_.size() > (1 << 20)) flush();
    }
    void flush() {
        std::fwrite(buf_.data(), 1, buf_.size(), out_);
        written_ += buf_.size();
        buf_.clear();
    }
    // Both bounds are inclusive. A fresh distribution is made per call, but the engine is shared,
    // so every value depends on the order of all earlier picks.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <size_t N>
    const char* pick(const char* const (&list)[N]) { return list[pick(0, N - 1)]; }
    std::string number(int lo, int hi) { return std::to_string(pick(lo, hi)); }

private:
    FILE* out_;
    std::string buf_;
    size_t written_ = 0;
    // A fixed seed makes the same target produce the same bytes on every run with the same
    // standard library.
    std::mt19937 rng_{20240501};
};

// Addon data as the game wrote it until recently: tab indentation,
// ["key"] = value, positional arrays with "-- [n]" comments, item links,
// integers, decimals, booleans, escaped and non-ASCII strings, sparse
// integer keys.
class Generated {
public:
    explicit Generated(FILE* out) : w_(out) {}

    // The target includes the header; a target smaller than the header yields a file with no
    // characters.
    size_t file(size_t target) {
        w_.put("\nQuillmereDB = {\n");
        w_.put("\t[\"version\"] = \"1.7.7\",\n\t[\"settings\"] = {\n\t\t[\"minimap\"] = {\n\t\t\t[\"hide\"] = false,\n");
        w_.put("\t\t\t[\"minimapPos\"] = 213.4512,\n\t\t},\n\t\t[\"scale\"] = 1.05,\n\t},\n\t[\"characters\"] = {\n");
        // The size is checked only before each character, so the last one may carry the file past
        // the target by its full length.
        for (int n = 0; w_.written() < target; ++n) character(n);
        w_.put("\t},\n}\nQuillmereCharDB = {\n\t[\"lastUpload\"] = 1712345678,\n\t[\"enabled\"] = true,\n}\n");
        // The explicit flush makes written() the full size; the destructor's later flush then
        // writes nothing.
        w_.flush();
        return w_.written();
    }

private:
    std::string itemLink() {
        static const char* const colors[] = {"ff9d9d9d", "ffffffff", "ff1eff00", "ff0070dd", "ffa335ee"};
        static const char* const names[] = {"Linen Cloth",  "Copper Ore",     "Peacebloom", "Heavy Leather",
                                            "Thorium Bar",  "Runecloth",      "Elixir of the Mongoose",
                                            "Arcanite Bar", "Devilsaur Leather", "Black Lotus"};
        // A link built from picks: a colour, an item number in 1..220000 and a level in 1..60,
        // between the fixed field separators.
        return "|c" + std::string(w_.pick(colors)) + "|Hitem:" + w_.number(1, 220000) + "::::::::" + w_.number(1, 60) +
               ":::::::|h[" + w_.pick(names) + "]|h|r";
    }

    void character(int n) {
        static const char* const classes[] = {"WARRIOR", "MAGE", "PRIEST", "ROGUE", "DRUID", "HUNTER", "WARLOCK", "PALADIN"};
        static const char* const names[] = {"Ahriak", "Dulgan", "Fhaykum", "Rotrin", "\xC3\x86lfwine", "Th\xC3\xA1rtuk",
                                            "\xE6\xB3\x95\xE5\xBE\xB7\xE8\xBF\xA6"};
        static const char* const realms[] = {"Area 52", "Kilrogg", "Kel'Thuzad", "\xE5\x93\x88\xE9\x9C\x8D\xE5\x85\xB0"};
        std::string t2 = "\t\t";
        // The counter n is appended to the name, so keys stay distinct even when the name and
        // realm picks repeat.
        w_.put(t2 + "[\"" + w_.pick(names) + std::to_string(n) + " - " + w_.pick(realms) + "\"] = {\n");
        std::string t3 = "\t\t\t", t4 = "\t\t\t\t", t5 = "\t\t\t\t\t";
        w_.put(t3 + "[\"class\"] = \"" + w_.pick(classes) + "\",\n");
        w_.put(t3 + "[\"level\"] = " + w_.number(1, 60) + ",\n");
        w_.put(t3 + "[\"money\"] = " + w_.number(0, 99999999) + ",\n");
        w_.put(t3 + "[\"played\"] = " + w_.number(0, 9999999) + ",\n");
        w_.put(t3 + "[\"resting\"] = " + (w_.pick(0, 1) ? "true" : "false") + ",\n");
        // The doubled escapes put a backslash before each quote in the output, so the Lua string
        // holds escaped quotes.
        w_.put(t3 + "[\"guild\"] = \"<Knights of \\\"Ni\\\">\",\n");
        w_.put(t3 + "[\"note\"] = \"Line one\\nLine two \\\\ " + std::to_string(n) + "\\t\\\"quoted\\\"\",\n");
        // Coordinates are "0." plus four digits in 1000..9999, e.g. a pick of 1234 gives 0.1234,
        // so no leading zero is ever lost.
        w_.put(t3 + "[\"position\"] = {\n" + t4 + "[\"x\"] = 0." + w_.number(1000, 9999) + ",\n" + t4 +
               "[\"y\"] = 0." + w_.number(1000, 9999) + ",\n" + t4 + "[\"map\"] = " + w_.number(1, 1500) + ",\n" + t3 +
               "},\n");
        w_.put(t3 + "[\"bags\"] = {\n");
        // The same count sizes both bags and counts, so the two positional arrays pair up index by
        // index, numbered from 1 in the "-- [n]" comments.
        int items = w_.pick(20, 60);
        for (int i = 1; i <= items; ++i) w_.put(t4 + "\"" + itemLink() + "\", -- [" + std::to_string(i) + "]\n");
        w_.put(t3 + "},\n" + t3 + "[\"counts\"] = {\n");
        for (int i = 1; i <= items; ++i) w_.put(t4 + w_.number(1, 200) + ", -- [" + std::to_string(i) + "]\n");
        w_.put(t3 + "},\n" + t3 + "[\"auctions\"] = {\n");
        // Zero is possible, which writes an empty auctions table.
        int auctions = w_.pick(0, 8);
        for (int i = 1; i <= auctions; ++i) {
            w_.put(t4 + "{\n");
            w_.put(t5 + "[\"item\"] = \"" + itemLink() + "\",\n");
            w_.put(t5 + "[\"buyout\"] = " + w_.number(100, 9999999) + ",\n");
            w_.put(t5 + "[\"bid\"] = " + w_.number(100, 9999999) + ",\n");
            w_.put(t5 + "[\"unitPrice\"] = " + w_.number(1, 99999) + "." + w_.number(10, 99) + ",\n");
            w_.put(t5 + "[\"duration\"] = " + w_.number(1, 4) + ",\n");
            w_.put(t5 + "[\"sold\"] = " + (w_.pick(0, 1) ? "true" : "false") + ",\n");
            w_.put(t4 + "}, -- [" + std::to_string(i) + "]\n");
        }
        w_.put(t3 + "},\n" + t3 + "[\"reputation\"] = {\n");
        // Band i spans 21 + 2000i to 1200 + 2000i, e.g. i = 2 gives 4021..5200; bands never
        // overlap, so the six sparse keys are always distinct.
        for (int i = 0; i < 6; ++i) {
            w_.put(t4 + "[" + w_.number(21 + i * 2000, 1200 + i * 2000) + "] = " + w_.number(-42000, 42000) + ",\n");
        }
        w_.put(t3 + "},\n" + t2 + "},\n");
    }

    Writer w_;
};

// A European or Asian server's save in the current client's style: no
// indentation and no "-- [n]" comments, character and realm names in
// German, French, Russian, Korean and Chinese, and long lines: the mail and
// auction history hold several colour-coded item links a line.
class Utf8 {
public:
    explicit Utf8(FILE* out) : w_(out) {}

    // Same growth rule as Generated: header, characters until the written count reaches the
    // target, then a trailer.
    size_t file(size_t target) {
        w_.put("\nQuillmereDB = {\n[\"version\"] = \"1.9.2\",\n[\"settings\"] = {\n[\"locale\"] = \"deDE\",\n"
               "[\"minimap\"] = {\n[\"hide\"] = false,\n[\"minimapPos\"] = 197.25,\n},\n},\n[\"characters\"] = {\n");
        for (int n = 0; w_.written() < target; ++n) character(n);
        w_.put("},\n}\nQuillmereCharDB = {\n[\"lastUpload\"] = 1733512345,\n[\"enabled\"] = true,\n}\n");
        w_.flush();
        return w_.written();
    }

private:
    const char* name() {
        static const char* const names[] = {
            "Gr\xC3\xB6\xC3\x9F" "enwahn", "K\xC3\xA4seritter", "Schn\xC3\xA4ppchenj\xC3\xA4ger", "Wolfsherz",
            "H\xC3\xA9l\xC3\xA8ne", "Ga\xC3\xABlle", "C\xC5\x93urdelion", "Fr\xC3\xA8reNo\xC3\xABl",
            "\xD0\x93\xD1\x80\xD0\xBE\xD0\xBC\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB6\xD0\xB5\xD1\x86",
            "\xD0\xA1\xD0\xB2\xD0\xB5\xD1\x82\xD0\xBB\xD0\xB0\xD0\xBD\xD0\xB0",
            "\xEA\xB2\x80\xEC\x9D\x80\xEC\x9A\xA9", "\xED\x95\x98\xEB\x8A\x98\xEB\xB3\x84",
            "\xE9\x9C\xB2\xE9\x9C\xB2\xE7\xB7\xB9\xE5\xA9\xAD", "\xE6\xB3\x95\xE5\xBE\xB7\xE8\xBF\xA6", "Thorgar",
            "Morgana", "Tirion", "Anduin", "Valeera"};
        return w_.pick(names);
    }
    const char* realm() {
        static const char* const realms[] = {
            "Festung der St\xC3\xBCrme", "Die Aldor", "Blackhand", "Confr\xC3\xA9rie du Thorium", "Chants \xC3\xA9ternels",
            "Hyjal", "\xD0\x93\xD0\xBE\xD1\x80\xD0\xB4\xD1\x83\xD0\xBD\xD0\xBD\xD0\xB8",
            "\xD0\xA1\xD0\xB2\xD0\xB5\xD0\xB6\xD0\xB5\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C \xD0\x94\xD1\x83\xD1\x88",
            "\xEC\x95\x84\xEC\xA6\x88\xEC\x83\xA4\xEB\x9D\xBC", "\xED\x95\x98\xEC\x9D\xB4\xEC\x9E\x98",
            "\xE5\x93\x88\xE9\x9C\x8D\xE5\x85\xB0", "\xE6\x9B\xBC\xE5\xA4\x9A\xE5\x9F\xBA\xE5\xB0\x94", "Kel'Thuzad", "Antonidas", "Tarren Mill",
            "Silvermoon"};
        return w_.pick(realms);
    }
    std::string itemLink() {
        static const char* const colors[] = {"ff9d9d9d", "ffffffff", "ff1eff00", "ff0070dd", "ffa335ee", "ffff8000"};
        static const char* const items[] = {"Thunderfury, Blessed Blade of the Windseeker",
                                            "Sulfuras, Hand of Ragnaros",
                                            "Ashjre'thul, Crossbow of Smiting",
                                            "Cloak of the Shrouded Mists",
                                            "Band of Accuria",
                                            "Onslaught Girdle",
                                            "Drake Fang Talisman",
                                            "Elixir of the Mongoose",
                                            "Major Healing Potion",
                                            "Runecloth Bandage",
                                            "Donnerzorn, Gesegnete Klinge des Windsuchers",
                                            "Lame-tonnerre, \xC3\xA9p\xC3\xA9\x65 b\xC3\xA9nie du Cherchevent"};
        return "|c" + std::string(w_.pick(colors)) + "|Hitem:" + w_.number(1, 230000) + "::::::::" + w_.number(1, 60) +
               ":::::|h[" + w_.pick(items) + "]|h|r";
    }
    // A "name-realm" pair, each part picked independently.
    std::string who() { return std::string(name()) + "-" + realm(); }

    void character(int n) {
        static const char* const classes[] = {"WARRIOR", "MAGE", "PRIEST", "ROGUE", "DRUID", "HUNTER", "WARLOCK", "PALADIN"};
        static const char* const guilds[] = {"<Die Unbestechlichen>", "<Les Fous du Roi>", "<\\\"Ordre\\\" de l'Aube>",
                                             "<Totenkopf & Co>", "<Guild of \\\"Ni\\\">"};
        // As in Generated, the counter n keeps keys distinct across repeated picks.
        w_.put("[\"" + std::string(name()) + std::to_string(n) + " - " + realm() + "\"] = {\n");
        w_.put("[\"class\"] = \"" + std::string(w_.pick(classes)) + "\",\n");
        w_.put("[\"level\"] = " + w_.number(1, 60) + ",\n");
        w_.put("[\"money\"] = " + w_.number(0, 99999999) + ",\n");
        w_.put("[\"played\"] = " + w_.number(0, 9999999) + ",\n");
        w_.put("[\"resting\"] = " + std::string(w_.pick(0, 1) ? "true" : "false") + ",\n");
        // The guild strings already hold their Lua escapes, so they are written as they stand.
        w_.put("[\"guild\"] = \"" + std::string(w_.pick(guilds)) + "\",\n");
        w_.put("[\"bags\"] = {\n");
        const int items = w_.pick(16, 40);
        for (int i = 1; i <= items; ++i) w_.put("\"" + itemLink() + "\",\n");
        w_.put("},\n[\"mail\"] = {\n");
        // Long lines: a sender, a subject and the attachments as links.
        const int mails = w_.pick(10, 30);
        for (int i = 0; i < mails; ++i) {
            std::string line = "\"" + who() + ": ";
            const int links = w_.pick(3, 8);
            // Each link is followed by "x" and a count; the separator is omitted after the last of
            // the 3..8 links.
            for (int k = 0; k < links; ++k) line += itemLink() + "x" + w_.number(1, 20) + (k + 1 < links ? ", " : "");
            w_.put(line + "\",\n");
        }
        w_.put("},\n[\"auctions\"] = {\n");
        const int auctions = w_.pick(2, 10);
        for (int i = 0; i < auctions; ++i) {
            // The note embeds two links around an escaped, quoted number, putting quotes and links
            // on one long line.
            w_.put("{\n[\"item\"] = \"" + itemLink() + "\",\n[\"buyer\"] = \"" + who() + "\",\n[\"buyout\"] = " +
                   w_.number(100, 9999999) + ",\n[\"note\"] = \"" + itemLink() + " \\\"" + w_.number(1, 99) +
                   "\\\" " + itemLink() + "\",\n[\"sold\"] = " + (w_.pick(0, 1) ? "true" : "false") + ",\n},\n");
        }
        w_.put("},\n[\"reputation\"] = {\n");
        for (int i = 0; i < 6; ++i) {
            w_.put("[" + w_.number(21 + i * 2000, 1200 + i * 2000) + "] = " + w_.number(-42000, 42000) + ",\n");
        }
        w_.put("},\n},\n");
    }

    Writer w_;
};

// The real saves of the test corpus that the reader takes, one after the
// other and over again until the file is large enough; each repetition
// renames the top-level variables it assigns, which the game writes at
// the start of a line.
size_t corpusFile(FILE* out, size_t target) {
    namespace fs = std::filesystem;
    // With an error code a missing folder leaves the iteration empty instead of throwing, which
    // ends in the zero return below.
    std::error_code ec;
    const fs::path dir = fs::path(corpusDir()) / "savedvariables";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    // Sorting fixes the order of the saves regardless of the order the directory lists them in.
    std::sort(names.begin(), names.end());
    std::vector<std::string> saves;
    for (const std::string& name : names) {
        auto text = readFile((dir / name).string(), maxSavedVariables);
        // Saves that cannot be read or parsed are skipped, so every copied save is one the reader
        // accepts.
        if (!text || !parseSavedVariables(*text, LuaSplit{LuaSplit::none})) continue;
        // A final newline makes the next save start on a fresh line, where the rename scan looks
        // for assignments.
        if (!text->empty() && text->back() != '\n') text->push_back('\n');
        saves.push_back(std::move(*text));
    }
    // Zero tells the caller the corpus shape cannot be made here.
    if (saves.empty()) return 0;
    size_t written = 0;
    // Each pass over the saves uses the next suffix: _0, then _1, and so on until the target is
    // reached.
    for (int copy = 0; written < target; ++copy) {
        const std::string suffix = "_" + std::to_string(copy);
        for (const std::string& save : saves) {
            // The check sits before each save, so the output overshoots by at most one save.
            if (written >= target) break;
            std::string renamed;
            renamed.reserve(save.size() + 1024);
            for (size_t at = 0; at < save.size();) {
                size_t end = save.find('\n', at);
                end = end == std::string::npos ? save.size() : end + 1;
                size_t k = at;
                while (k < end && (std::isalnum(static_cast<unsigned char>(save[k])) || save[k] == '_')) ++k;
                // An assignment is an identifier not starting with a digit and followed by " = ",
                // e.g. "QuillmereDB = {" in pass 2 becomes "QuillmereDB_2 = {".
                const bool assignment = k > at && !std::isdigit(static_cast<unsigned char>(save[at])) &&
                                        save.compare(k, 3, " = ") == 0;
                renamed.append(save, at, k - at);
                if (assignment) renamed += suffix;
                renamed.append(save, k, end - k);
                at = end;
            }
            std::fwrite(renamed.data(), 1, renamed.size(), out);
            written += renamed.size();
        }
    }
    return written;
}

}  // namespace

std::string& corpusDir() {
    // The path comes from the build's macro; callers may assign through the returned reference
    // before writing the corpus shape.
    static std::string dir = VELLIK_CORPUS_DIR;
    return dir;
}

const std::vector<Shape>& allShapes() {
    // The order here is the order in which shapeNamed tries the names.
    static const std::vector<Shape> shapes = {Shape::generated, Shape::utf8, Shape::corpus};
    return shapes;
}

const char* shapeName(Shape shape) {
    switch (shape) {
        case Shape::generated: return "generated";
        case Shape::utf8: return "utf8";
        case Shape::corpus: return "corpus";
    }
    // Reached only for a value outside the three named enumerators.
    return "";
}

// Linear search over allShapes; on no match shape is left unchanged and false is returned.
bool shapeNamed(const std::string& name, Shape& shape) {
    for (Shape s : allShapes()) {
        if (name == shapeName(s)) {
            shape = s;
            return true;
        }
    }
    return false;
}

size_t writeShape(Shape shape, FILE* out, size_t target) {
    switch (shape) {
        case Shape::generated: return Generated(out).file(target);
        case Shape::utf8: return Utf8(out).file(target);
        case Shape::corpus: return corpusFile(out, target);
    }
    // Reached only for a value outside the enumerators; zero reads as "cannot be made".
    return 0;
}

}  // namespace vellik::bench
