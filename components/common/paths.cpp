/*
 * Builds each data folder from a base folder plus the application identifier, taking the base from
 * an XDG variable or else from HOME. The executable's folder comes from the kernel's /proc link
 * instead of the environment. Nothing here checks that a returned folder exists, and failures come
 * back as results.
 */
#include "common/paths.h"

#include <cstdlib>
#include <system_error>

namespace vl {
namespace {

// A variable set to the empty string counts as unset, so callers fall through to their next
// choice.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

Result<std::filesystem::path> base_dir(const char* xdg_var, const char* home_rel) {
    // XDG says relative values are to be ignored.
    if (const char* v = non_empty_env(xdg_var); v && v[0] == '/') return std::filesystem::path(v);
    if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home) / home_rel;
    return fail("could not determine the home folder: HOME is not set");
}

}  // namespace

Result<std::filesystem::path> roaming_base_dir() { return base_dir("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> local_base_dir() { return base_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> roaming_data_dir() {
    auto base = roaming_base_dir();
    if (!base) return base;
    return *base / app_identifier;
}
Result<std::filesystem::path> local_data_dir() {
    auto base = local_base_dir();
    if (!base) return base;
    return *base / app_identifier;
}

Result<std::filesystem::path> executable_dir() {
    std::error_code ec;
    // The link holds an absolute path, so neither the working directory nor argv[0] matters.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return exe.parent_path();
}

}  // namespace vl
