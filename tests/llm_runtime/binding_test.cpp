// Binding the runtime folder: one binding per canonical folder, refused folders, quiet logs.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "runtime_support.h"
#include "tests/fixtures/process/checked_child.h"
#include "tests/library/scratch_dir.h"

namespace vl::test {
namespace {

// A folder of links to the real ggml libraries, with `llama` (a file or none) as libllama.
fs::path runtime_folder(const ScratchDir& scratch, const char* name, bool with_base, const char* llama) {
    fs::path dir = scratch.path() / name;
    fs::create_directory(dir);
    // Links are enough, since each test changes only which names the folder offers. The libllama
    // link keeps the expected name whatever it points to, so a stub is found in the same way as
    // the real library.
    fs::create_symlink(runtime_dir / "libggml.v0.9.0.so", dir / "libggml.v0.9.0.so");
    if (with_base) fs::create_symlink(runtime_dir / "libggml-base.so", dir / "libggml-base.so");
    if (llama) fs::create_symlink(llama, dir / "libllama.v0.9.0.so");
    return dir;
}

bool library_is_loaded(const fs::path& file) {
    // RTLD_NOLOAD returns a handle only if the library is already in the process and never loads
    // it. A handle that is returned still counts as a reference, so it has to be closed again or
    // the check itself would keep the library loaded.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(Binding, OneBindingPerFolderHoweverSpelled) {
    auto first = init_llm_backend(runtime_dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE((*first)->llama_decode && (*first)->llama_sampler_free);

    ScratchDir scratch("llm-binding");
    fs::create_directory_symlink(runtime_dir, scratch.path() / "link");
    // The spellings are a relative path, a trailing slash, a detour through the parent and a
    // symbolic link. The detour works only while the runtime folder itself is named "lib".
    const fs::path spellings[] = {
        fs::relative(runtime_dir),
        fs::path(runtime_dir.string() + "/"),
        runtime_dir / ".." / "lib",
        scratch.path() / "link",
    };
    for (const fs::path& dir : spellings) {
        SCOPED_TRACE(dir);
        auto again = init_llm_backend(dir);
        ASSERT_TRUE(again) << again.error();
        // The pointers are compared, so an equal but separate binding would fail.
        EXPECT_EQ(again->get(), first->get());
    }
}

TEST(Binding, RefusedFoldersLeaveNothingBound) {
    ScratchDir scratch("llm-refused");
    // The errors name the resolved folder, so the expected texts are built from the canonical path
    // in case the scratch path itself contains a link.
    const fs::path canonical = fs::canonical(scratch.path());
    // Only the start of the error is compared, because after a missing symbol's name comes text
    // from the system's loader.
    struct Case {
        fs::path dir;
        std::string error_start;
    } cases[] = {
        {scratch.path() / "missing", "No such file or directory (os error 2)"},
        {runtime_folder(scratch, "no-base", false, (runtime_dir / "libllama.v0.9.0.so").c_str()),
         "libggml-base.so not found in " + (canonical / "no-base").string()},
        {runtime_folder(scratch, "no-llama", true, nullptr),
         "libllama.v0.9.0.so not found in " + (canonical / "no-llama").string()},
        {runtime_folder(scratch, "stub", true, STUB_NO_BATCH_FREE), "missing symbol llama_batch_free: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        // Twice: a failure is not cached, so the second attempt fails the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto backend = init_llm_backend(c.dir);
            ASSERT_FALSE(backend);
            EXPECT_TRUE(backend.error().starts_with(c.error_start)) << backend.error();
        }
    }
    // The stand-in libllama that failed was closed again.
    EXPECT_FALSE(library_is_loaded(STUB_NO_BATCH_FREE));
}

TEST(Binding, LlamaWithoutLoggerBindsAndStaysBound) {
    ScratchDir scratch("llm-nolog");
    fs::path dir = runtime_folder(scratch, "stub", true, STUB_NO_LOG_SET);
    // The logging function is optional, unlike llama_batch_free in the test above, whose absence
    // refuses the whole folder.
    auto backend = init_llm_backend(dir);
    ASSERT_TRUE(backend) << backend.error();
    EXPECT_EQ(init_llm_backend(dir / ".")->get(), backend->get());
    // A successful binding keeps its library loaded, where a refused one closes it.
    EXPECT_TRUE(library_is_loaded(STUB_NO_LOG_SET));
    // Another folder is bound apart.
    auto real = init_llm_backend(runtime_dir);
    ASSERT_TRUE(real) << real.error();
    EXPECT_NE(real->get(), backend->get());
}

// What a fresh process prints on standard error while it binds the runtime and loads a model.
std::string runtime_log_with(std::optional<std::string> log_setting) {
    int out[2];
    if (pipe(out) != 0) return "<pipe failed>";
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 2);
        close(out[0]);
        // The variable is changed in the child before the first binding, so the setting is in
        // place when the runtime starts, and the parent's environment stays as it was.
        if (log_setting) setenv("LLM_RS_LOG", log_setting->c_str(), 1);
        else unsetenv("LLM_RS_LOG");
        auto backend = init_llm_backend(runtime_dir);
        if (!backend) _exit(2);
        auto model = load_llm_model(*backend, models_dir / "llama-forced.gguf", 0);
        // _exit leaves without running the exit handlers or flushing the buffers inherited from
        // the test process. The codes 2 and 3 tell a failed binding from a failed model load.
        _exit(model ? 0 : 3);
    }
    // The parent has to close its own copy of the write end, or the read loop below would never
    // see the end of the output.
    close(out[1]);
    std::string text;
    char buf[4096];
    // The output is read to its end before the child is waited for. The other way round, a child
    // that filled the pipe would block while the parent waited for it.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(out[0]);
    if (vl::fixture::wait_forked(child, "runtime logging child") != 0) return "<child failed>";
    return text;
}

TEST(Binding, RuntimeLogsOnlyWhenAskedEvenWithAnEmptyValue) {
    // A forked child inherits the bindings of its parent; it must start without one.
    if (library_is_loaded(runtime_dir / "libllama.v0.9.0.so")) GTEST_SKIP() << "the runtime is already bound";
    // Each call forks a new child, so no setting or binding carries over from one to the next. It
    // is the presence of the variable that turns logging on: unset gives no output at all, while
    // an empty value already shows the loader's lines.
    EXPECT_EQ(runtime_log_with(std::nullopt), "");
    EXPECT_NE(runtime_log_with("").find("llama_model_loader"), std::string::npos);
    EXPECT_NE(runtime_log_with("1").find("llama_model_loader"), std::string::npos);
}

TEST(Binding, RuntimeFilesByLibraryName) {
    // The lookup takes the bare library name and finds files with or without a version in their
    // name. "ggml" must not match the longer "ggml-base" or "ggml-cpu-x64".
    EXPECT_EQ(runtime_dll_in_dir(runtime_dir, "llama"), runtime_dir / "libllama.v0.9.0.so");
    EXPECT_EQ(runtime_dll_in_dir(runtime_dir, "ggml"), runtime_dir / "libggml.v0.9.0.so");
    EXPECT_EQ(runtime_dll_in_dir(runtime_dir, "ggml-base"), runtime_dir / "libggml-base.so");
    EXPECT_EQ(runtime_dll_in_dir(runtime_dir, "ggml-cpu-x64"), runtime_dir / "libggml-cpu-x64.so");
    EXPECT_EQ(runtime_dll_in_dir(runtime_dir, "ggml-vulkan"), std::nullopt);
    EXPECT_EQ(runtime_dll_in_dir(runtime_dir, "ggml-metal"), std::nullopt);
    // A folder that does not exist gives the same empty result as a library that is absent, not an
    // exception.
    EXPECT_EQ(runtime_dll_in_dir(runtime_dir / "missing", "llama"), std::nullopt);
}

}  // namespace
}  // namespace vl::test
