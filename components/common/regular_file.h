// Files from outside read safely: opened without blocking and checked by the descriptor's own
// type, so a FIFO, a device or a folder standing at the name is refused instead of hanging or
// filling memory; reads are held to what the caller can take.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/process.h"
#include "common/result.h"

namespace vl {

// Opens a regular file (links followed) for reading, with blocking reads. A folder gives the
// system's EISDIR text, any other special file "not a regular file"; otherwise the system's text.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads until the end of input, appending to `out`; fails with `input_too_long` as soon as `out`
// would pass `max_bytes`, leaving the rest unread.
inline constexpr std::string_view input_too_long = "more input than expected";
Result<std::string> read_at_most(int fd, size_t max_bytes, std::string out = {});

// The whole of a regular file of at most `max_bytes` bytes; "{file name} is larger than {} bytes"
// for a longer one (also one that grows while it is read), or open_regular_file's texts.
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace vl
