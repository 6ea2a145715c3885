// Downloads against curl on loopback, like with like, for the same 512 MiB file from the fixture
// server:
//   checked:  download_single_file (transfer, SHA-256, flush, rename) against
//             `curl -o` followed by `openssl dgst -sha256` (the same SHA-256 code as ours) and
//             `sync` of the file
//   transfer: download_artifacts without digests (transfer, size check, flush, rename) against
//             `curl -o` followed by `sync` of the file
// Five rounds; the order of ours and theirs alternates from round to round. Prints each round's
// wall and CPU time (ours: this process; theirs: the waited-for commands) and the medians as
// ratios (ours / theirs). Run by hand on an optimised build:
//   ninja -C build downloads_bench && build/bench/downloads/downloads_bench
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "models/downloads.h"
#include "tests/fixtures/http/http_fixture.h"
#include "vibevoice/artifact.h"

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Pair {
    const char* what;
    std::vector<Cost> ours, theirs;

    void print_round(size_t i) const {
        std::printf("  %-9s ours %6.2f s (cpu %5.2f s)  theirs %6.2f s (cpu %5.2f s)\n", what, ours[i].wall, ours[i].cpu,
                    theirs[i].wall, theirs[i].cpu);
    }
    void print_medians(double mib) const {
        auto pick = [](const std::vector<Cost>& v, double Cost::*m) {
            std::vector<double> out;
            for (const Cost& c : v) out.push_back(c.*m);
            return median(out);
        };
        double ow = pick(ours, &Cost::wall), tw = pick(theirs, &Cost::wall);
        double oc = pick(ours, &Cost::cpu), tc = pick(theirs, &Cost::cpu);
        std::printf("%-9s median wall ours %.2f s (%.0f MiB/s) theirs %.2f s (%.0f MiB/s): ratio %.2f; "
                    "median cpu ours %.2f s theirs %.2f s: ratio %.2f\n",
                    what, ow, mib / ow, tw, mib / tw, ow / tw, oc, tc, oc / tc);
    }
};

}  // namespace

int main() {
    const uint64_t size = uint64_t(512) << 20;
    const double mib = static_cast<double>(size) / (1 << 20);
    const int rounds = 5;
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
    char pattern[] = "/var/tmp/vl-downloads-bench-XXXXXX";
    fs::path dir = mkdtemp(pattern);

    // Warms the page cache, and gives the digest the download checks against.
    auto digest = vl::sha256_file(file);
    if (!digest) return std::fprintf(stderr, "%s\n", digest.error().c_str()), 1;
    const vl::Artifact artifact{"big.bin", *digest, size};
    const std::vector<vl::DownloadItem> items{{"big.bin", size}};
    const std::string url = server.url("/big.bin");
    const fs::path ours_file = dir / "big.bin", theirs_file = dir / "curl.bin";

    NoEvents events;
    std::atomic<bool> cancel{false};
    bool failed = false;
    auto checked_ours = [&] {
        fs::remove(ours_file);
        return measure_self([&] {
            auto r = vl::download_single_file(events, "bench", ours_file, server.base_url(), artifact, cancel);
            if (!r) failed = true, std::fprintf(stderr, "%s\n", r.error().c_str());
        });
    };
    auto transfer_ours = [&] {
        fs::remove(ours_file);
        return measure_self([&] {
            auto r = vl::download_artifacts(events, dir, "bench", server.base_url(), items, cancel, std::nullopt);
            if (!r) failed = true, std::fprintf(stderr, "%s\n", r.error().c_str());
        });
    };
    const std::string curl = "curl -s -o '" + theirs_file.string() + "' " + url;
    auto checked_theirs = [&] {
        fs::remove(theirs_file);
        return measure_command(curl + " && openssl dgst -sha256 '" + theirs_file.string() + "' >/dev/null && sync '" +
                               theirs_file.string() + "'");
    };
    auto transfer_theirs = [&] {
        fs::remove(theirs_file);
        return measure_command(curl + " && sync '" + theirs_file.string() + "'");
    };

    Pair checked{"checked"}, transfer{"transfer"};
    for (int round = 0; round < rounds; ++round) {
        bool ours_first = round % 2 == 0;
        std::printf("round %d (%s first)\n", round + 1, ours_first ? "ours" : "theirs");
        if (ours_first) {
            checked.ours.push_back(checked_ours());
            checked.theirs.push_back(checked_theirs());
            transfer.ours.push_back(transfer_ours());
            transfer.theirs.push_back(transfer_theirs());
        } else {
            checked.theirs.push_back(checked_theirs());
            checked.ours.push_back(checked_ours());
            transfer.theirs.push_back(transfer_theirs());
            transfer.ours.push_back(transfer_ours());
        }
        if (failed) return 1;
        checked.print_round(static_cast<size_t>(round));
        transfer.print_round(static_cast<size_t>(round));
    }
    checked.print_medians(mib);
    transfer.print_medians(mib);
    fs::remove_all(dir);
    return 0;
}
