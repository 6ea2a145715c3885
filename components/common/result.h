// Failures as values: a result holds either the value or the text the user is shown.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vl {

template <class T = void>
using Result = std::expected<T, std::string>;

// `return fail("text");` in a function returning Result<T>.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace vl

#include <cstring>

namespace vl {

// "{strerror} (os error {errno})", the frame in which the system's own errors are shown.
inline std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace vl
