// The product database walk on arbitrary bytes: every field found lies inside
// its message, and every install path comes back non-empty and clean.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/installation.h"
#include "discovery/productdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const std::vector<vellik::GameClient> clients = {
        {"wow", "_retail_", {"11.2."}, {110200}},
        {"wow_classic_era", "_classic_era_", {"1.15."}, {11507}},
    };
    std::string_view db(reinterpret_cast<const char*>(data), size);
    for (std::uint64_t number = 1; number <= 3; ++number) {
        for (auto field : vellik::fields(db, number)) {
            if (field.data() < db.data() || field.data() + field.size() > db.data() + db.size()) std::abort();
        }
    }
    for (const auto& path : vellik::productInstalls(db, clients)) {
        if (path.empty() || vellik::cleanPath(path) != path) std::abort();
    }
    return 0;
}
