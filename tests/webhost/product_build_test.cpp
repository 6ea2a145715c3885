// What the README's run command builds carries no test scaffolding: the application has no test
// control channel (its twin that the journeys drive has one), and the pages it embeds take no
// mock transport (the page tests' build of them does).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// Whether the file holds `needle`, read in pieces: the application with its debug information is
// too large to read whole.
bool file_contains(const fs::path& path, std::string_view needle) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::string window;
    std::string piece(1 << 20, '\0');
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0) {
        window.append(piece.data(), size_t(in.gcount()));
        if (window.find(needle) != std::string::npos) return true;
        window.erase(0, window.size() - std::min(window.size(), needle.size() - 1));
    }
    return false;
}

bool folder_contains(const fs::path& dir, std::string_view needle) {
    EXPECT_TRUE(fs::exists(dir / "index.html")) << dir;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && file_contains(entry.path(), needle)) return true;
    return false;
}

TEST(ProductBuild, ApplicationHasNoTestControlChannel) {
    // The variable that names the socket, and the channel's class (its type name stays in a
    // stripped binary too).
    for (std::string_view marker : {"VELLORAN_TEST_CONTROL", "SocketControl"}) {
        EXPECT_FALSE(file_contains(VELLORAN_APP, marker)) << marker;
        EXPECT_TRUE(file_contains(VELLORAN_APP_CONTROLLED, marker)) << marker;
    }
}

TEST(ProductBuild, EmbeddedPagesTakeNoMockTransport) {
    EXPECT_FALSE(folder_contains(VELLORAN_PAGES_DIST, "__velloranMock"));
    EXPECT_TRUE(folder_contains(VELLORAN_PAGES_TEST_DIST, "__velloranMock"));
}

}  // namespace
