// The basic voice pack of spoken translation, made of the system's espeak-ng and its data.
#pragma once

#include "journey.h"

namespace e2e {

// Installs the pack in the app's data folder `data_dir`.
inline void install_basic_voices(const fs::path& data_dir) {
    const fs::path pack = data_dir / "com.olvenmark.stt/llm/tts/basic";
    fs::create_directories(pack);
    fs::copy_file("/usr/bin/espeak-ng", pack / "espeak-ng");
    for (const char* data : {"/usr/lib/x86_64-linux-gnu/espeak-ng-data", "/usr/share/espeak-ng-data"})
        if (fs::exists(fs::path(data) / "phondata")) return fs::create_directory_symlink(data, pack / "espeak-ng-data");
    FAIL() << "espeak-ng-data is not installed";
}

}  // namespace e2e
