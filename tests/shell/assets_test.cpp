// The embedded interface files are byte-for-byte the files of the interface build (or of the
// placeholder page), each with the MIME type its extension calls for.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;
using korvane::shell::embedded_assets;

namespace {

// Reads the whole file as raw bytes. Binary mode keeps line endings as they are, so the later
// comparison really is byte-for-byte.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EmbeddedAssets, MatchTheBuiltInterfaceFilesExactly) {
    fs::path root = fs::path(KORVANE_BINARY_DIR) / "src/shell/ui-dist";
    // When the interface build left no index.html, the placeholder folder is the expected set
    // instead. The test then checks whichever set of files was embedded.
    if (!fs::exists(root / "index.html")) root = fs::path(KORVANE_SOURCE_DIR) / "src/shell/placeholder";
    std::map<std::string, std::string> expected;
    // Each key is "/" plus the path relative to the root with forward slashes. For example,
    // root/assets/app.js becomes "/assets/app.js", the form the embedded paths are looked up by.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            expected[std::string("/").append(fs::relative(entry.path(), root).generic_string())] =
                read_file(entry.path());
    // The icon is expected under "/app-icon.png" only when the source tree has the 128x128 file.
    if (fs::exists(fs::path(KORVANE_SOURCE_DIR) / "icons/128x128.png"))
        expected["/app-icon.png"] = read_file(fs::path(KORVANE_SOURCE_DIR) / "icons/128x128.png");

    std::map<std::string, std::string> embedded;
    for (const auto& asset : embedded_assets()) embedded[std::string(asset.path)] = std::string(asset.bytes);
    // Equal counts, together with every expected path being found below, mean no extra asset is
    // embedded.
    ASSERT_EQ(embedded.size(), expected.size());
    for (const auto& [path, bytes] : expected) {
        ASSERT_TRUE(embedded.count(path)) << path;
        // EXPECT_TRUE on == keeps a failure message to the path and both sizes instead of printing
        // whole file contents.
        EXPECT_TRUE(embedded[path] == bytes)
            << path << " differs (" << embedded[path].size() << " vs " << bytes.size() << " bytes)";
    }
}

TEST(EmbeddedAssets, CarryTheMimeTypeOfTheirExtension) {
    const std::map<std::string, std::string> types{{".html", "text/html"},
                                                   {".js", "text/javascript"},
                                                   {".css", "text/css"},
                                                   {".png", "image/png"},
                                                   {".svg", "image/svg+xml"}};
    bool saw_index = false;
    for (const auto& asset : embedded_assets()) {
        std::string ext = fs::path(std::string(asset.path)).extension().string();
        // Extensions missing from the table go unchecked. Every asset still counts toward finding
        // index.html.
        if (types.count(ext)) {
            EXPECT_EQ(asset.mime, types.at(ext)) << asset.path;
        }
        saw_index = saw_index || asset.path == "/index.html";
    }
    EXPECT_TRUE(saw_index);
}

}  // namespace
