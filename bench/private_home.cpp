// Linked into every benchmark program (bench/CMakeLists.txt): before main, the process gets a
// HOME and XDG folders of its own in a fresh folder under /tmp, removed when it exits, so that
// neither it nor any program it starts reads or writes the home of whoever runs it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct PrivateHome {
    std::filesystem::path root;
    pid_t owner = getpid();

    PrivateHome() {
        char pattern[] = "/tmp/velloran-bench-home-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("[bench] private home");
            std::exit(1);
        }
        root = pattern;
        setenv("HOME", root.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            std::string folder = (root / name).string();
            setenv(name, folder.c_str(), 1);
        }
    }
    ~PrivateHome() {
        if (getpid() != owner) return;  // a forked child leaves it to its parent
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

const PrivateHome private_home;

}  // namespace
