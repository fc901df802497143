/*
 * Supplies the default upload address, and rewrites forwarded options so that exactly one game
 * folder is passed.
 */
#include "state/run_config.h"

#include "common/build_config.h"

namespace vellik {

std::string defaultEndpoint() { return std::string("https://") + build::primaryHost + "/api/contrib/vellik"; }

// For example {"--a=1","--wow=/x"} with root /y gives {"--a=1","--wow=/y"}.
std::vector<std::string> withWow(const std::vector<std::string>& args, const std::string& root) {
    std::vector<std::string> out;
    for (const auto& arg : args) {
        if (arg.rfind("--wow=", 0) != 0) out.push_back(arg);
    }
    out.push_back("--wow=" + root);
    return out;
}

}  // namespace vellik
