// Small helpers the telemetry tests share: files, private folders, the service base address.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/fixtures/http/http_fixture.h"

namespace telemetry_test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velloran-telemetry-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// OLVENMARK_API_BASE for the life of the guard.
struct BaseGuard {
    explicit BaseGuard(const std::string& value) { setenv("OLVENMARK_API_BASE", value.c_str(), 1); }
    ~BaseGuard() { unsetenv("OLVENMARK_API_BASE"); }
};

// A loopback address where nobody listens any more.
inline std::string unreachable_base() {
    int port;
    {
        vl::testing::HttpFixture gone;
        port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace telemetry_test
