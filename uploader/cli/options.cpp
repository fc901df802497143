/*
 * Turns the argument list into a command and its options, reporting help, version and every parse
 * error as an exit status and message instead. The first argument names the command unless it
 * starts with a dash. Options follow in single- or double-dash form, with values after "=" or in
 * the next argument, until a non-option or a lone "--". The option table drives parsing, the usage
 * listing and the order in which options are forwarded in args.
 */
#include "cli/options.h"

#include <map>
#include <optional>

#include "cli/help.h"
#include "common/build_config.h"

namespace vellik {

namespace {

struct OptionInfo {
    const char* name;
    // A switch never takes the next argument; only "-name=value" can give it a value, which
    // parseBool then reads.
    bool isSwitch;
    const char* help;
};

// In ascending order of name: the order of the usage listing and of args.
constexpr OptionInfo optionTable[] = {
    {"endpoint", false, "URL the saves are sent to"},
    {"once", true, "make one pass, then exit"},
    {"replace", true, "link: replace the account key this computer is linked with"},
    {"wow", false, "World of Warcraft install directory"},
};

const OptionInfo* findOption(const std::string& name) {
    for (const auto& info : optionTable) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

// Accepts exactly these spellings; anything else, such as "yes" or an empty value, is a parse
// error for the caller to report.
std::optional<bool> parseBool(const std::string& text) {
    for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
    }
    for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

// Status 0 marks wanted output such as help; 2 marks a usage error.
ParsedArgs exitWith(int status, std::string message) {
    ParsedArgs parsed;
    parsed.exitStatus = status;
    parsed.message = std::move(message);
    return parsed;
}

ParsedArgs optionError(const std::string& problem) { return exitWith(2, problem + "\n" + usage()); }

}  // namespace

std::string usage() {
    std::string out = "Usage of orvane-vellik:\n";
    out += "  orvane-vellik [command] [options]\n";
    out += "commands: setup, install, link, run, status, uninstall\n";
    out += "options:\n";
    for (const auto& info : optionTable) {
        out += "  -" + std::string(info.name);
        if (!info.isSwitch) out += " string";
        out += "\n    \t" + std::string(info.help);
        // The default endpoint is named only beside its own option.
        if (std::string(info.name) == "endpoint") out += " (default " + quote(defaultEndpoint()) + ")";
        out += "\n";
    }
    return out;
}

ParsedArgs parseArgs(const std::vector<std::string>& arguments, bool terminal) {
    ParsedArgs parsed;
    parsed.options.endpoint = defaultEndpoint();

    size_t i = 0;
    if (arguments.empty()) {
        parsed.command = terminal ? "run" : "setup";
    } else if (arguments[0].empty() || arguments[0][0] != '-') {
        parsed.command = arguments[0];
        i = 1;
    } else {
        parsed.command = "run";
    }
    // Only a command the user typed enables the help and version commands below; a chosen "run" or
    // "setup" never does.
    bool named = i == 1;  // the command was given, not chosen

    if (named && parsed.command == "help") {
        if (arguments.size() == 1) return exitWith(0, helpText());
        auto paragraph = arguments.size() == 2 ? commandHelp(arguments[1]) : std::nullopt;
        // With more than one name after help, the last one is reported: "help run status" names
        // "status" as unknown.
        if (!paragraph) return exitWith(2, unknownCommandText(arguments.back()));
        return exitWith(0, *paragraph);
    }
    if (named && parsed.command == "version") return exitWith(0, versionText());
    if (!isCommand(parsed.command)) return exitWith(2, unknownCommandText(parsed.command));

    std::map<std::string, std::string> given;  // name -> last value, as text
    while (i < arguments.size()) {
        const std::string& arg = arguments[i];
        // The first argument that is not an option ends option parsing; the leftover check below
        // then refuses it.
        if (arg.size() < 2 || arg[0] != '-') break;  // not an option; "-" alone is not one either
        size_t dashes = (arg[1] == '-') ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) {  // a lone "--" ends the options
            i++;
            break;
        }
        std::string body = arg.substr(dashes);
        // "---x", "-=x" and "--=x" are refused instead of being read as an option with a dashed or
        // empty name.
        if (body.empty() || body[0] == '-' || body[0] == '=') return optionError("bad flag syntax: " + arg);
        i++;

        std::string name = body;
        std::optional<std::string> value;
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        const OptionInfo* info = findOption(name);
        if (info == nullptr) {
            // After a named command, -h or -help gives that command's own help; the isCommand
            // check above guarantees commandHelp has a value here.
            if (name == "h" || name == "help") return exitWith(0, named ? *commandHelp(parsed.command) : helpText());
            if (name == "version") return exitWith(0, versionText());
            return optionError("flag provided but not defined: -" + name);
        }
        if (info->isSwitch) {
            bool on = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b) return optionError("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
                on = *b;
            }
            given[name] = on ? "true" : "false";
            continue;
        }
        if (!value) {
            // A value-taking option takes the next argument even if it starts with a dash: "--wow
            // --once" sets wow to "--once".
            if (i >= arguments.size()) return optionError("flag needs an argument: -" + name);
            value = arguments[i++];
        }
        // Repeats overwrite, so the last value given wins.
        given[name] = *value;
    }

    // Anything left after the options, including everything after a "--", is refused.
    if (i < arguments.size()) return exitWith(2, "commands: setup, install, link, run, status, uninstall\n");

    // std::map iterates in ascending name order, so args lists endpoint before wow whatever order
    // they were typed in; once and replace stay in their fields and are not forwarded.
    for (const auto& [name, value] : given) {
        if (name == "wow") parsed.options.wow = value;
        else if (name == "endpoint") parsed.options.endpoint = value;
        else if (name == "once") parsed.options.once = (value == "true");
        else if (name == "replace") parsed.options.replace = (value == "true");
        if (name != "once" && name != "replace") parsed.options.args.push_back("--" + name + "=" + value);
    }
    return parsed;
}

}  // namespace vellik
