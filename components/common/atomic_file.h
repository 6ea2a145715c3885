// Replacing a whole file so that a crash or a reader never sees a part of it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace vl {

// Writes `content` to a new file in the target's folder, flushes it to disk and renames it over
// the target, then flushes the folder. A symbolic link at `path` is followed and its target is
// replaced (the link stays); an existing target keeps its permission bits, a new one gets 0644
// less the umask. Failures answer the system's text, "{strerror} (os error {errno})", and leave
// the target as it was (the folder's own flush after the rename is done as well as it can be).
Result<> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The same with the content written by `fill` into the new file's descriptor (for writers that
// stream). `before_rename`, when given, sees the finished temporary file just before the rename.
Result<> write_file_atomically(const std::filesystem::path& path, const std::function<Result<>(int fd)>& fill,
                               const std::function<void(const std::filesystem::path&)>& before_rename = {});

}  // namespace vl
