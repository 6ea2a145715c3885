// Libraries loaded at run time and bound by symbol name.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "common/result.h"

namespace vl {

class DynamicLibrary {
public:
    // dlopen(path, RTLD_NOW | RTLD_LOCAL). "failed to load {path}: {dlerror}".
    static Result<DynamicLibrary> open(const std::filesystem::path& path);

    DynamicLibrary() = default;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // "missing symbol {name}: {dlerror}".
    Result<void*> symbol(const char* name) const;

    template <class Fn>
    Result<Fn*> function(const char* name) const {
        auto p = symbol(name);
        if (!p) return fail(p.error());
        return reinterpret_cast<Fn*>(*p);
    }

    bool is_open() const { return handle_ != nullptr; }

    // Gives up the handle without closing it: the library stays loaded until the process ends.
    void* release() { return std::exchange(handle_, nullptr); }
    const std::filesystem::path& path() const { return path_; }

private:
    void* handle_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace vl
