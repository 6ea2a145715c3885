// One side-by-side run on loopback: download_single_file against `curl -o` for the same 512 MiB
// file from the fixture server, and sha256_file against sha256sum. Prints wall time, client CPU
// time and the ratios (ours / theirs). Run by hand on an optimised build:
//   ninja -C build downloads_bench && build/bench/downloads/downloads_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "artifact.h"
#include "downloads.h"
#include "http_fixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct NoEvents : vl::EventTarget {
    vl::Result<> emit(std::string_view, std::string) override { return {}; }
};

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Cost {
    double wall = 0, cpu = 0;
};

template <class F>
Cost measure_self(F&& f) {
    double cpu = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    f();
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(RUSAGE_SELF) - cpu};
}

// Runs a shell command; its CPU time is what the waited-for children used.
Cost measure_command(const std::string& command) {
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(RUSAGE_CHILDREN) - cpu};
}

void row(const char* what, const Cost& ours, const Cost& theirs, double mib) {
    std::printf("%-34s ours %6.2f s (%7.1f MiB/s, cpu %5.2f s)  theirs %6.2f s (%7.1f MiB/s, cpu %5.2f s)  "
                "wall ratio %.2f  cpu ratio %.2f\n",
                what, ours.wall, mib / ours.wall, ours.cpu, theirs.wall, mib / theirs.wall, theirs.cpu,
                ours.wall / theirs.wall, ours.cpu / theirs.cpu);
}

}  // namespace

int main() {
    const uint64_t size = uint64_t(512) << 20;
    const double mib = static_cast<double>(size) / (1 << 20);
    vl::testing::HttpFixture server;
    fs::path file = server.root() / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (uint64_t i = 0; i < size >> 20; ++i) {
            for (size_t k = 0; k < block.size(); k += 8) block[k] = static_cast<char>(i + k);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    char pattern[] = "/tmp/vl-downloads-bench-XXXXXX";
    fs::path dir = mkdtemp(pattern);

    // Warm the page cache, and get the digest the download checks against.
    auto digest = vl::sha256_file(file);
    if (!digest) return std::fprintf(stderr, "%s\n", digest.error().c_str()), 1;

    Cost hash_ours = measure_self([&] { (void)vl::sha256_file(file); });
    Cost hash_theirs = measure_command("sha256sum '" + file.string() + "' >/dev/null");

    NoEvents events;
    std::atomic<bool> cancel{false};
    vl::Result<fs::path> result;
    Cost get_ours = measure_self([&] {
        result = vl::download_single_file(events, "bench", dir / "big.bin", server.base_url(),
                                          vl::Artifact{"big.bin", *digest, size}, cancel);
    });
    if (!result) return std::fprintf(stderr, "%s\n", result.error().c_str()), 1;
    Cost get_theirs = measure_command("curl -s -o '" + (dir / "curl.bin").string() + "' " + server.url("/big.bin"));

    row("download (ours verifies SHA-256)", get_ours, get_theirs, mib);
    row("sha256_file vs sha256sum", hash_ours, hash_theirs, mib);
    Cost transfer{get_ours.wall - hash_ours.wall, get_ours.cpu - hash_ours.cpu};
    row("download less our hashing", transfer, get_theirs, mib);
    fs::remove_all(dir);
    return 0;
}
