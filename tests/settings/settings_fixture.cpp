/*
 * Gives each test a new temporary folder as XDG_CONFIG_HOME and moves raw bytes in and out of the
 * settings file below it; reading a missing file gives an empty string.
 */
#include "settings_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

void SettingsFolder::SetUp() {
    char pattern[] = "/tmp/velloran-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
}

void SettingsFolder::TearDown() {
    // With an error code, a failed removal does not throw.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void SettingsFolder::put(const std::string& content) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << content;
}

std::string SettingsFolder::contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}
