// The sensitive folders offered on first run: only the listed ones that exist as folders, in
// list order, as absolute paths under the given home.
#include "platform/sensitive_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/ids.hpp"

namespace korvane::platform {

TEST(SensitiveFolders, OffersExactlyTheListedFoldersThatExist) {
    const auto home = std::filesystem::temp_directory_path() / ("korvane-home-" + *new_uuid());
    std::filesystem::create_directories(home / ".ssh");
    std::filesystem::create_directories(home / ".config" / "gcloud");
    std::filesystem::create_directories(home / "Documents");
    std::filesystem::create_directories(home / "Music");                            // not on the list
    std::ofstream(home / ".aws") << "a file, not a folder";                         // listed, but no folder
    std::filesystem::create_directory_symlink(home / "Documents", home / ".kube");  // a link to a folder counts

    std::vector<std::string> paths;
    for (const auto& folder : existing_sensitive_folders(home)) {
        EXPECT_FALSE(folder.label.empty());
        paths.push_back(folder.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{(home / ".ssh").string(), (home / ".config/gcloud").string(),
                                               (home / ".kube").string(), (home / "Documents").string()}));
    EXPECT_TRUE(existing_sensitive_folders(home / "missing").empty());
    std::filesystem::remove_all(home);
}

}  // namespace korvane::platform
