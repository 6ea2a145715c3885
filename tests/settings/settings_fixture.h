// A private roaming data folder per test, through XDG_CONFIG_HOME.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

class SettingsFolder : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path file() const { return root_ / "com.olvenmark.stt" / "settings.json"; }
    void put(const std::string& content) const;
    std::string contents() const;

    std::filesystem::path root_;
};
