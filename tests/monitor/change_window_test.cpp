// The change window's bulk counts, scoring of file observations and the excluded directory.
#include "monitor/change_window.hpp"

#include <gtest/gtest.h>

#include "monitor/worker.hpp"

namespace korvane::monitor {
namespace {

using std::chrono::milliseconds;

TEST(ChangeWindow, CountsDistinctPathsPerKindWithinTenSeconds) {
    ChangeWindow window;
    const Instant t0{};
    EXPECT_EQ(window.record(t0, ActionKind::DeleteFiles, "/p/a"), 1u);
    EXPECT_EQ(window.record(t0 + milliseconds(100), ActionKind::DeleteFiles, "/p/a"), 1u);  // same path once
    EXPECT_EQ(window.record(t0 + milliseconds(200), ActionKind::DeleteFiles, "/p/b"), 2u);
    EXPECT_EQ(window.record(t0 + milliseconds(300), ActionKind::ModifyFiles, "/p/c"), 1u);  // other kind apart
    // Exactly 10 s after the first entry it is still inside.
    EXPECT_EQ(window.record(t0 + milliseconds(10000), ActionKind::DeleteFiles, "/p/d"), 3u);
    // At 10.15 s both entries of a (0 and 0.1 s) have left; b (0.2 s) is still inside.
    EXPECT_EQ(window.record(t0 + milliseconds(10150), ActionKind::DeleteFiles, "/p/e"), 3u);
    // At 10.5 s b and c have left too: d, e and f remain.
    EXPECT_EQ(window.record(t0 + milliseconds(10500), ActionKind::DeleteFiles, "/p/f"), 3u);
    EXPECT_EQ(window.size(), 3u);
}

TEST(ChangeWindow, HoldsAtMost4096Entries) {
    ChangeWindow window;
    const Instant t0{};
    std::uint32_t count = 0;
    for (int i = 0; i < 5000; ++i) count = window.record(t0, ActionKind::ModifyFiles, "/p/" + std::to_string(i));
    EXPECT_EQ(count, 4096u);
    EXPECT_EQ(window.size(), 4096u);
}

TEST(FileObservations, ElevenRemovalsReachTheMassDeletionRule) {
    Settings settings;  // no protected folders: only the bulk rule speaks
    ChangeWindow window;
    const Instant t0{};
    std::vector<std::string> paths;
    for (int i = 2; i <= 11; ++i) paths.push_back("/work/tmp/file" + std::to_string(i));
    auto first = file_observations({"/work/tmp/file1"}, window, ActionKind::DeleteFiles, settings, "file_removed", t0);
    auto list =
        file_observations(paths, window, ActionKind::DeleteFiles, settings, "file_removed", t0 + milliseconds(1000));
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(first[0].risk, Risk::Caution);
    EXPECT_EQ(list[7].risk, Risk::Caution);    // 9 files
    EXPECT_EQ(list[8].risk, Risk::Dangerous);  // 10 files
    const auto& last = list[9];
    EXPECT_EQ(last.category, "file_removed");
    EXPECT_EQ(last.resource, "/work/tmp/file11");
    EXPECT_FALSE(last.actor.has_value());
    EXPECT_EQ(last.risk, Risk::Dangerous);
    EXPECT_EQ(last.explanation,
              "Observed after the filesystem notification; actor unknown. 11 distinct paths of this operation type "
              "in the last 10 seconds (bounded window). Mass file deletion threshold reached (10 files). Nothing was "
              "prevented.");

    // A removal 10.5 s after the first sees the first one evicted: 10 remain, plus itself.
    auto later = file_observations({"/work/tmp/file12"}, window, ActionKind::DeleteFiles, settings, "file_removed",
                                   t0 + milliseconds(10500));
    EXPECT_NE(later[0].explanation.find(" 11 distinct paths"), std::string::npos) << later[0].explanation;
}

TEST(ExcludedPath, ComparesNormalizedKeys) {
    struct Case {
        const char* path;
        const char* directory;
        bool excluded;
    };
    const Case cases[] = {
        {"/home/u/data", "/home/u/data", true},
        {"/home/u/data/protection.db-wal", "/home/u/data", true},
        {"/home/u/DATA/protection.db", "/home/u/data/", true},
        {"/home/u/database/x", "/home/u/data", false},
        {"/home/u", "/home/u/data", false},
        {"\\\\?\\C:\\Data\\x.db", "c:/data", true},
    };
    for (const auto& c : cases) EXPECT_EQ(excluded_path(c.path, c.directory), c.excluded) << c.path;
}

}  // namespace
}  // namespace korvane::monitor
