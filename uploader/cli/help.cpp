/*
 * Builds the texts the command line prints for help and version, all from one table of commands
 * with a paragraph each. The full help lists every command in table order, with its paragraph
 * wrapped and indented. It then adds the option listing cut out of usage() and the places where
 * the state folder and log live. A single command's help uses the same pieces without the indent.
 * findCommand also decides which names the option parser accepts as commands.
 */
#include "cli/help.h"

#include "cli/options.h"
#include "common/build_config.h"
#include "platform/platform.h"

namespace vellik {

namespace {

struct CommandInfo {
    const char* name;
    const char* paragraph;
};

// The order here is the order of the full help; help and version are listed so that isCommand
// accepts them too.
constexpr CommandInfo commandTable[] = {
    {"setup",
     "Sets the uploader up for this user: finds the game folder (or asks for it), installs the Quillmere addon, "
     "starts the background service at every login and links this computer to your site account in the browser. "
     "Opening the program from the file manager does the same."},
    {"install",
     "Like setup, without any dialog: the game folder must be found or given with --wow. For scripts and "
     "terminals."},
    {"link",
     "Links this computer to your site account: opens the site in the browser and waits for your approval. Keeps "
     "the account key in the state folder. A computer that is already linked needs --replace."},
    {"run",
     "Runs the background service in the foreground: watches the game's saves and uploads each changed one. With "
     "--once it makes one upload pass and exits. Without a command in a terminal, this is what runs."},
    {"status",
     "Prints what the uploader knows: the game folder, the service, the link, and every save with its last upload. "
     "Changes nothing."},
    {"uninstall",
     "Stops the background service and removes it from the login. Leaves the addon, the account key and the "
     "state folder in place."},
    {"check",
     "Opens the state folder, loads the settings and prints the program's version: a self-update runs a new program "
     "this way before it trusts it."},
    {"help", "Prints this help, or one command's with \"help COMMAND\"."},
    {"version", "Prints the program's name and version."},
};

// Linear search by exact, case-sensitive name; null for any name not in the table.
const CommandInfo* findCommand(const std::string& name) {
    for (const auto& info : commandTable) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

// Wraps text at 78 columns, each line starting with indent.
std::string wrap(const std::string& text, const std::string& indent) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        // Breaks only when the line already holds a word, so a word longer than the width still
        // gets a line of its own. With a four-space indent, a 70-character line and a 5-letter
        // word, 4 + 70 + 1 + 5 = 80 exceeds 78 and the line is flushed first.
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > 78) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps past the space; at the last word end equals text.size(), so start goes one past it
        // and the loop ends.
        start = end + 1;
    }
    if (!line.empty()) out += indent + line + "\n";
    return out;
}

// Where the state folder is, found without creating it.
std::string whereStateLives() {
    auto config = platform::configDir();
    // Only describes the location and creates nothing, so help works before setup has ever run.
    std::string dir = config ? *config + "/orvane-vellik" : "orvane-vellik in your configuration folder";
    return "State folder: " + dir + "\nLog: " + dir + "/uploader.log\n";
}

std::string optionsText() {
    std::string text = usage();
    // usage() always contains the "options:\n" line, so the find succeeds and usage's own heading
    // lines are dropped in favour of the help's.
    return text.substr(text.find("options:\n"));
}

}  // namespace

std::string versionText() { return std::string("orvane-vellik ") + build::programVersion + "\n"; }

bool isCommand(const std::string& name) { return findCommand(name) != nullptr; }

std::string helpText() {
    std::string out = "orvane-vellik uploads the records of the Quillmere addon to your site account.\n\n";
    out += "Usage: orvane-vellik [command] [options]\n\ncommands:\n";
    for (const auto& info : commandTable) {
        out += "  " + std::string(info.name) + "\n" + wrap(info.paragraph, "    ");
    }
    out += "\n" + optionsText() + "\n" + whereStateLives();
    return out;
}

std::optional<std::string> commandHelp(const std::string& name) {
    const CommandInfo* info = findCommand(name);
    if (info == nullptr) return std::nullopt;
    // With no indent the paragraph wraps at the full 78 columns.
    std::string out = "Usage: orvane-vellik " + name + " [options]\n\n" + wrap(info->paragraph, "");
    out += "\n" + optionsText() + "\n" + whereStateLives();
    return out;
}

std::string unknownCommandText(const std::string& name) {
    return "unknown command " + quote(name) + "; \"orvane-vellik help\" lists the commands\n";
}

}  // namespace vellik
