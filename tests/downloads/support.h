// What the download and pack tests share: the library tests' scratch folder, the served-file
// helpers (file contents, SHA-256), and an event recorder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/event_target.h"
#include "tests/fixtures/http/served_files.h"
#include "tests/library/scratch_dir.h"

namespace vl::testing {

using ::ScratchDir;

struct EventRecorder : EventTarget {
    std::vector<std::pair<std::string, nlohmann::json>> sent;
    Result<> emit(std::string_view event, std::string payload) override {
        sent.emplace_back(std::string(event), nlohmann::json::parse(payload));
        return {};
    }
};

}  // namespace vl::testing
