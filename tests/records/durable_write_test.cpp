// The order in which the program makes its state files durable, seen through
// a preloaded hook that records its fsync and rename calls: each file is
// flushed under its temporary name before it takes the real one, and the
// folder is flushed after, so that a power loss leaves the old or the new
// content and never an empty ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "run_once.h"

namespace vellik {
namespace {

struct Call {
    std::string name, path, to;
};

std::vector<Call> calls(const std::string& file) {
    std::vector<Call> out;
    std::istringstream in(testing::readText(file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call call;
        words >> call.name >> call.path >> call.to;
        out.push_back(call);
    }
    return out;
}

// The path as the kernel names it behind a descriptor; the file itself may
// be gone (a temporary name after its rename).
std::string real(const std::string& path) {
    std::filesystem::path p(path);
    return (std::filesystem::weakly_canonical(p.parent_path()) / p.filename()).string();
}

TEST_F(RunOnce, AnAtomicWriteFlushesTheFileBeforeItsRenameAndTheFolderAfter) {
    save("ALPHA", "A = 1\n");
    link("key-a");
    std::string log = box / "calls.log";
    options.env["LD_PRELOAD"] = VELLIK_CALLS_SHIM;
    options.env["VELLIK_TEST_CALLS"] = log;
    auto result = run("run");
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(site.uploads().size(), 1u);

    auto seen = calls(log);
    size_t ledgerWrites = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Call& rename = seen[i];
        if (rename.name != "rename" || !rename.path.ends_with(".tmp")) continue;
        std::string file = real(rename.path);
        std::string folder = real(std::filesystem::path(rename.to).parent_path().string());
        ledgerWrites += rename.to.ends_with("/ledger.json");
        // The temporary file was flushed before this rename and after any earlier one.
        bool fileFlushed = false;
        for (size_t j = i; j-- > 0 && seen[j].name != "rename";) {
            fileFlushed = fileFlushed || (seen[j].name == "fsync" && seen[j].path == file);
        }
        EXPECT_TRUE(fileFlushed) << rename.path << " took its name unflushed";
        bool folderFlushed = false;
        for (size_t j = i + 1; j < seen.size() && seen[j].name != "rename"; ++j) {
            folderFlushed = folderFlushed || (seen[j].name == "fsync" && seen[j].path == folder);
        }
        EXPECT_TRUE(folderFlushed) << folder << " not flushed after " << rename.to << " took its name";
    }
    EXPECT_GE(ledgerWrites, 1u) << testing::readText(log);
}

}  // namespace
}  // namespace vellik
