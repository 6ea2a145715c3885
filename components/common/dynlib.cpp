/*
 * Owns a dlopen handle: open() fills it, moves transfer it, and the destructor closes it unless
 * the handle was given up. Failures carry the loader's own message.
 */
#include "common/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace vl {
namespace {

std::string last_dl_error() {
    // dlerror() returns null when no error is pending, and a std::string must not be built from
    // null.
    const char* e = dlerror();
    return e ? e : "unknown error";
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
    // Clears any older error, so that a message read below belongs to this call.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail("failed to load " + path.string() + ": " + last_dl_error());
    DynamicLibrary lib;
    lib.handle_ = handle;
    lib.path_ = path;
    return lib;
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        // Pointers obtained from the old library must not be used after this.
        if (handle_) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) dlclose(handle_);
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
    if (!handle_) return fail(std::string("missing symbol ") + name + ": library is not loaded");
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) return fail(std::string("missing symbol ") + name + ": " + last_dl_error());
    return p;
}

}  // namespace vl
