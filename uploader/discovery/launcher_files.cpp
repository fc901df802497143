/*
 * Tolerant readers for launcher files that never throw or report errors. A KeyValues tokenizer
 * feeds a recursive block reader that calls back with the key path of each value, and
 * steamLibraryPaths picks the numbered library paths from those calls. For YAML, lines() strips
 * indentation, blank and comment lines, entry() splits a "key: rest" line, yamlValue narrows a
 * range of lines key by key, and scalar() unquotes the final text. faugusPrefixes uses
 * nlohmann::json's non-throwing parse, settingValue reuses lines() for key=value text, and
 * expandHome makes launcher paths absolute.
 */
#include "discovery/launcher_files.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "discovery/installation.h"

namespace vellik {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only comparison ignoring case; strings of different length never match.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An empty string does not count as digits, so an empty key is never taken as a numbered entry.
bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// --- Steam's KeyValues text -------------------------------------------------

// A KeyValues file: keys and values are quoted or bare words, a key is
// followed by a value or by a block in braces, "//" starts a comment, and a
// "[$WIN32]"-style condition may follow an entry.
struct Vdf {
    // The view must outlive the Vdf; at only moves forward.
    std::string_view text;
    size_t at = 0;
};

// bad is returned only for a quoted string that never closes.
enum class Token { word, open, close, end, bad };

// Deeper than any real file; keeps a hostile one from costing much.
constexpr int vdfMaxDepth = 32;

void skipSpaceAndComments(Vdf& v) {
    while (v.at < v.text.size()) {
        char c = v.text[v.at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++v.at;
        } else if (v.text.substr(v.at).starts_with("//")) {
            // A comment runs to the line feed; without one it swallows the rest of the text.
            size_t feed = v.text.find('\n', v.at);
            v.at = feed == std::string_view::npos ? v.text.size() : feed + 1;
        } else if (c == '[') {
            // A platform condition: ignored, so entries for any platform count.
            size_t close = v.text.find(']', v.at);
            // An unclosed "[" likewise consumes the rest of the text.
            v.at = close == std::string_view::npos ? v.text.size() : close + 1;
        } else {
            return;
        }
    }
}

// token := '"' chars '"' | bare word | '{' | '}'
Token next(Vdf& v, std::string& word) {
    skipSpaceAndComments(v);
    if (v.at >= v.text.size()) return Token::end;
    char c = v.text[v.at];
    if (c == '{') { ++v.at; return Token::open; }
    if (c == '}') { ++v.at; return Token::close; }
    // Cleared only for word tokens; a brace leaves word as it was.
    word.clear();
    if (c == '"') {
        for (++v.at; v.at < v.text.size(); ++v.at) {
            char d = v.text[v.at];
            if (d == '"') { ++v.at; return Token::word; }
            // Backslash-n and backslash-t become a line feed and a tab, and any other escaped
            // character is kept as itself. A backslash as the last byte is appended, and the
            // string then ends unterminated.
            if (d == '\\' && v.at + 1 < v.text.size()) {
                char e = v.text[++v.at];
                word += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                continue;
            }
            word += d;
        }
        return Token::bad;  // unterminated
    }
    // A bare word stops before a space, tab, CR, LF, brace or quote without consuming it. Its
    // first character was already checked to be none of these, so it is never empty and the reader
    // always advances.
    while (v.at < v.text.size()) {
        char d = v.text[v.at];
        if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '{' || d == '}' || d == '"') break;
        word += d;
        ++v.at;
    }
    return Token::word;
}

// block := { key ( value | '{' block '}' ) }
// Calls found(path of keys, value) for every value; false on damage.
template <class Found>
bool readBlock(Vdf& v, std::vector<std::string>& keys, int depth, Found& found) {
    std::string key, value;
    for (;;) {
        Token t = next(v, key);
        // End of text is only acceptable at the top level; inside a block it means a "}" is
        // missing.
        if (t == Token::end) return depth == 0;
        // A "}" at the top level has no block to close.
        if (t == Token::close) return depth > 0;
        if (t != Token::word) return false;
        Token u = next(v, value);
        if (u == Token::word) {
            keys.push_back(key);
            // found sees the full key path including this key; the path is restored afterwards.
            found(keys, value);
            keys.pop_back();
        } else if (u == Token::open) {
            // The top level is depth 0, so blocks nest up to depth 31; an open brace at depth 31
            // fails.
            if (depth + 1 >= vdfMaxDepth) return false;
            keys.push_back(key);
            bool ok = readBlock(v, keys, depth + 1, found);
            keys.pop_back();
            // Values reported before the damage stay reported; only the walk stops.
            if (!ok) return false;
        } else {
            return false;
        }
    }
}

// --- Block-style YAML -------------------------------------------------------

struct Line {
    // Counts leading spaces only; a tab stays part of body.
    size_t indent;
    std::string_view body;  // without indentation and line end
};

std::vector<Line> lines(std::string_view text) {
    std::vector<Line> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos) feed = text.size();
        std::string_view line = text.substr(at, feed - at);
        // Past the last line this can exceed text.size(), which simply ends the loop.
        at = feed + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos) continue;  // blank
        std::string_view body = line.substr(indent);
        // Comment lines and the "---" and "..." document markers are dropped along with blank
        // lines.
        if (body.starts_with('#') || body.starts_with("---") || body.starts_with("...")) continue;
        out.push_back({indent, body});
    }
    return out;
}

// "key: rest" or "key:" — the key (unquoted) and the rest; nothing for a
// line that is not a mapping entry (a list item, a bare scalar).
std::optional<std::pair<std::string, std::string_view>> entry(std::string_view body) {
    // List items are not mapping entries.
    if (body.starts_with("- ") || body == "-") return std::nullopt;
    std::string key;
    size_t after;
    // A quoted key runs to the next quote of the same kind, with no escapes.
    if (body.starts_with('"') || body.starts_with('\'')) {
        size_t close = body.find(body[0], 1);
        if (close == std::string_view::npos) return std::nullopt;
        key = std::string(body.substr(1, close - 1));
        after = close + 1;
    } else {
        size_t colon = 0;
        for (;;) {
            colon = body.find(':', colon);
            if (colon == std::string_view::npos) return std::nullopt;
            if (colon + 1 == body.size() || body[colon + 1] == ' ') break;
            ++colon;
        }
        key = trimSpace(body.substr(0, colon));
        after = colon;
    }
    // After a quoted key the colon must come immediately, so "'k' : v" is not an entry.
    if (after >= body.size() || body[after] != ':') return std::nullopt;
    std::string_view rest = body.substr(after + 1);
    // A colon followed by anything other than a space ends no entry, for example "'k':v".
    if (!rest.empty() && rest[0] != ' ') return std::nullopt;
    return std::pair{key, rest};
}

// A plain or quoted scalar's text; continuation lines already joined.
std::string scalar(std::string text) {
    text = trimSpace(text);
    // In single quotes a doubled quote stands for one, so 'it''s' gives it's.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        std::string out;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            out += text[i];
            if (text[i] == '\'' && text[i + 1] == '\'') ++i;
        }
        return out;
    }
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            // A backslash directly before the closing quote is kept literally because i+2 is not
            // below size.
            if (text[i] == '\\' && i + 2 < text.size()) {
                char e = text[++i];
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += text[i];
            }
        }
        return out;
    }
    // A comment after a plain scalar.
    if (auto hash = text.find(" #"); hash != std::string::npos) text = trimSpace(text.substr(0, hash));
    // The null spellings give empty, the same as a missing key.
    if (text == "~" || text == "null" || text == "Null" || text == "NULL") return "";
    // Block scalars, flow collections and anchors are not paths.
    if (text.starts_with('|') || text.starts_with('>') || text.starts_with('{') || text.starts_with('[') ||
        text.starts_with('&') || text.starts_with('*')) {
        return "";
    }
    return text;
}

}  // namespace

std::vector<std::string> steamLibraryPaths(std::string_view vdf) {
    std::vector<std::string> paths;
    auto found = [&](const std::vector<std::string>& keys, const std::string& value) {
        // Only values under a root key equal to "libraryfolders" apart from case count; empty
        // values are dropped.
        if (keys.empty() || !equalFold(keys[0], "libraryfolders") || value.empty()) return;
        // Current format: "libraryfolders" { "0" { "path" "..." } }
        if (keys.size() == 3 && isDigits(keys[1]) && equalFold(keys[2], "path")) paths.push_back(value);
        // Old format: "LibraryFolders" { "1" "..." }
        if (keys.size() == 2 && isDigits(keys[1])) paths.push_back(value);
    };
    Vdf v{vdf};
    std::vector<std::string> keys;
    (void)readBlock(v, keys, 0, found);
    return paths;
}

std::string yamlValue(std::string_view yaml, const std::vector<std::string_view>& keys) {
    if (keys.empty()) return "";
    std::vector<Line> all = lines(yaml);
    // [from, to) is the range of lines still searched, and parentIndent is the indentation of the
    // entry it belongs to.
    size_t from = 0, to = all.size();
    size_t parentIndent = 0;
    bool top = true;
    for (size_t k = 0; k < keys.size(); ++k) {
        // The block's own indentation is that of its first line.
        if (from >= to) return "";
        size_t indent = all[from].indent;
        if (!top && indent <= parentIndent) return "";
        size_t at = to;
        for (size_t i = from; i < to; ++i) {
            // Only lines at the block's own indentation are siblings; deeper lines belong to some
            // entry's block. The first match wins when a key repeats.
            if (all[i].indent != indent) continue;
            auto e = entry(all[i].body);
            if (e && e->first == keys[k]) {
                at = i;
                break;
            }
        }
        if (at == to) return "";
        // The entry's block: the lines after it indented deeper than it.
        size_t end = at + 1;
        while (end < to && all[end].indent > indent) ++end;
        // The entry is known to parse, since it matched above.
        std::string_view rest = entry(all[at].body)->second;
        // The last key takes its value from the rest of its line plus any deeper lines. For
        // example, "prefix: /a" followed by the deeper line "b" gives "/a b". A nested entry or
        // list item means the value is a mapping or sequence, which gives empty.
        if (k + 1 == keys.size()) {
            std::string text(rest);
            // A plain scalar folded over more lines: one space per line break.
            for (size_t i = at + 1; i < end; ++i) {
                if (entry(all[i].body) || all[i].body.starts_with("- ")) return "";
                text += ' ';
                text += all[i].body;
            }
            return scalar(std::move(text));
        }
        // For {"game", "prefix"}, a line "game: x" ends the search here.
        if (!trimSpace(rest).empty()) return "";  // a scalar where a mapping was wanted
        parentIndent = indent;
        top = false;
        // The search continues inside this entry's block only.
        from = at + 1;
        to = end;
    }
    return "";
}

std::vector<std::string> faugusPrefixes(std::string_view json) {
    std::vector<std::string> prefixes;
    // With exceptions off, invalid JSON gives a discarded value instead of throwing. Non-object
    // elements and missing, non-string or empty prefixes are skipped; order and duplicates are
    // kept.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return prefixes;
    for (const auto& game : doc) {
        if (!game.is_object()) continue;
        auto prefix = game.find("prefix");
        if (prefix != game.end() && prefix->is_string() && !prefix->get_ref<const std::string&>().empty()) {
            prefixes.push_back(prefix->get<std::string>());
        }
    }
    return prefixes;
}

std::string settingValue(std::string_view text, std::string_view key) {
    for (const auto& line : lines(text)) {
        std::string_view body = line.body;
        size_t equals = body.find('=');
        // The first line whose trimmed text before the first "=" equals key wins, compared
        // case-sensitively. The value may itself contain "=", and section headers have no "=" so
        // they are passed over.
        if (equals == std::string_view::npos || trimSpace(body.substr(0, equals)) != key) continue;
        std::string value = trimSpace(body.substr(equals + 1));
        // Quotes are removed only when both ends are double quotes.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return "";
}

std::string expandHome(std::string_view path, const std::string& home) {
    std::string text = trimSpace(path);
    for (std::string_view lead : {"~", "$HOME", "${HOME}"}) {
        // With home "/home/u", "~/Games" gives "/home/u/Games" and "$HOME" alone gives "/home/u".
        // An empty home gives empty rather than a relative path.
        if (text == lead) return home.empty() ? "" : home;
        if (text.starts_with(std::string(lead) + "/")) {
            if (home.empty()) return "";
            return home + text.substr(lead.size());
        }
    }
    // Anything still not starting with "/", such as "~user/x" or "Games", gives empty.
    if (text.empty() || text.front() != '/') return "";
    return text;
}

}  // namespace vellik
