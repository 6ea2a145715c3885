// Diagnostics: single lines on stderr that begin with a bracketed area tag, "[stt] ...".
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace vl {

// Writes "[area] message\n" in one write, so lines from several threads never interleave.
void diag(std::string_view area, std::string_view message);

template <class... Args>
void diagf(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
    diag(area, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vl
