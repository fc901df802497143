// Linux: the folders the Wine launchers follow, from the XDG variables, and
// the distribution's certificate authorities.
#include <cstdlib>
#include <sys/stat.h>

#include "common/files.h"
#include "platform/platform.h"

namespace vellik::platform {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// An XDG folder variable counts only when it holds an absolute path.
std::string xdgFolder(const char* name, const std::string& home, const char* fallback) {
    std::string value = variable(name);
    if (!value.empty() && value[0] == '/') return value;
    return home.empty() ? "" : join(home, fallback);
}

}  // namespace

UserFolders userFolders() {
    UserFolders folders;
    std::string home = variable("HOME");
    if (!home.empty() && home[0] == '/') folders.home = home;
    folders.config = xdgFolder("XDG_CONFIG_HOME", folders.home, ".config");
    folders.data = xdgFolder("XDG_DATA_HOME", folders.home, ".local/share");
    folders.winePrefix = variable("WINEPREFIX");
    return folders;
}

std::string certificateBundle() {
    // Never destroyed: threads that outlive main may still ask.
    static const std::string& found = *new std::string([] {
        for (const char* path : {"/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, SteamOS
                                 "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
                                 "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora's source of it
                                 "/etc/ssl/ca-bundle.pem",                             // openSUSE
                                 "/etc/ssl/cert.pem"}) {                               // Alpine, Void
            struct stat st {};
            if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return std::string(path);
        }
        return std::string();
    }());
    return found;
}

}  // namespace vellik::platform
