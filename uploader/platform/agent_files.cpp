// The login agent's configuration texts: the macOS property list and the
// systemd user unit. Pure functions, so both are tested everywhere.
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace vellik::platform {

namespace {

// Decodes one UTF-8 sequence at text[i]; an invalid one yields U+FFFD and a
// length of one byte.
char32_t decodeRune(const std::string& text, size_t i, size_t& length) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    length = 1;
    if (b < 0x80) return b;
    size_t need;
    char32_t r;
    char32_t min;
    if ((b & 0xe0) == 0xc0) { need = 1; r = b & 0x1f; min = 0x80; }
    else if ((b & 0xf0) == 0xe0) { need = 2; r = b & 0x0f; min = 0x800; }
    else if ((b & 0xf8) == 0xf0) { need = 3; r = b & 0x07; min = 0x10000; }
    else return 0xfffd;
    for (size_t k = 1; k <= need; k++) {
        if (i + k >= text.size() || (byte(i + k) & 0xc0) != 0x80) return 0xfffd;
        r = (r << 6) | (byte(i + k) & 0x3f);
    }
    if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0xfffd;
    length = need + 1;
    return r;
}

bool xmlChar(char32_t r) {
    return r == 0x09 || r == 0x0a || r == 0x0d || (r >= 0x20 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) ||
           (r >= 0x10000 && r <= 0x10ffff);
}

}  // namespace

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        char32_t r = decodeRune(text, i, length);
        switch (r) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default:
                if (!xmlChar(r) || (r == 0xfffd && length == 1)) out += "\xef\xbf\xbd";
                else out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string agentPropertyList(const std::vector<std::string>& arguments) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n";
    out += "\t<string>" + std::string(agentLabel) + "</string>\n";
    out += "\t<key>ProgramArguments</key>\n\t<array>\n";
    for (const auto& arg : arguments) out += "\t\t<string>" + xmlEscape(arg) + "</string>\n";
    out +=
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>KeepAlive</key>\n"
        "\t<true/>\n"
        "\t<key>ProcessType</key>\n"
        "\t<string>Background</string>\n"
        "\t<key>AssociatedBundleIdentifiers</key>\n"
        "\t<string>wiki.orvane.vellik-uploader</string>\n"
        "</dict>\n"
        "</plist>\n";
    return out;
}

namespace {

// One ExecStart word: double-quoted with C-style escapes; "%" and "$" doubled
// so that systemd neither expands specifiers nor variables in it.
std::string unitWord(const std::string& arg) {
    std::string out;
    for (char c : quote(arg)) {
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    return out;
}

// A path in a unit setting that takes no quotes: "%" doubled against specifiers.
std::string unitPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '%') out += c;
        out += c;
    }
    return out;
}

std::string execLine(const std::vector<std::string>& arguments) {
    std::string exec;
    for (const auto& arg : arguments) {
        if (!exec.empty()) exec += ' ';
        exec += unitWord(arg);
    }
    return exec;
}

}  // namespace

std::string agentUnit(const std::vector<std::string>& arguments) {
    std::string program = arguments.empty() ? std::string() : arguments.front();
    // Tied to the graphical session: started once the session's display is
    // known to the user manager (so the control app it starts can show
    // itself) and stopped with the session, the control app included, since
    // every process it starts stays in the unit's control group. A program
    // that was removed ends itself with status 0; the condition keeps the
    // restart from trying a file that is no more.
    return "[Unit]\n"
           "Description=Quillmere uploader\n"
           "PartOf=graphical-session.target\n"
           "After=graphical-session.target\n"
           "StartLimitIntervalSec=0\n"
           "ConditionFileIsExecutable=" + unitPath(program) + "\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "Environment=ORVANE_VELLIK_AGENT=1\n"
           "ExecStart=" + execLine(arguments) + "\n"
           "Restart=always\n"
           "RestartSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=graphical-session.target\n";
}

std::string agentDropIn(const std::vector<std::string>& arguments) {
    // The empty ExecStart clears the unit's own command before the new one.
    return "[Service]\n"
           "ExecStart=\n"
           "ExecStart=" + execLine(arguments) + "\n";
}

}  // namespace vellik::platform
