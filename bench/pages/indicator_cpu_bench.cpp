// The processor time of the app and its web processes while a live session listens, on a private
// X display without GPU compositing: the page's listening indicator as built, against the same
// page with the indicator's old animation put back (an opacity animation, which has every frame
// of the window composited in software), and with the dots still. Runs alternate; medians are printed.
//
//   BENCH_SECONDS (default 60): the measured time of one run; BENCH_ROUNDS (default 3): runs of each
//   look. The third look, the dots still, is the cost of the session without them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tests/e2e/journey.h"

using namespace e2e;

namespace {

// The dots as they were (an opacity animation changing every frame), and without animation:
// what the session costs without the dots.
const char* const looks[] = {"old", "as built", "still"};
std::string look_script(const std::string& look) {
    const std::string css = look == "old"
        ? ".live-dot, .listening-chip .dot { animation: bench-old-pulse 1.4s infinite !important; } "
          "@keyframes bench-old-pulse { 50% { opacity: 0.35; } }"
        : ".live-dot, .listening-chip .dot { animation: none !important; }";
    return "const style = document.createElement('style'); style.textContent = " + json(css).dump() +
           "; document.head.append(style); return true;";
}

int env_number(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The fields of /proc/PID/stat after the program name (the 3rd on); none when it is gone.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// utime + stime (the 14th and 15th fields), in clock ticks; 0 when it is gone.
uint64_t process_ticks(pid_t pid) {
    auto fields = stat_fields(pid);
    return fields.size() < 13 ? 0 : std::stoull(fields[11]) + std::stoull(fields[12]);
}

pid_t parent_of(pid_t pid) {
    auto fields = stat_fields(pid);
    return fields.size() < 2 ? 0 : std::stoi(fields[1]);
}

// The app's process and every process below it (its web processes).
std::vector<pid_t> app_tree(pid_t app) {
    std::map<pid_t, pid_t> parents;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        parents[pid] = parent_of(pid);
    }
    std::vector<pid_t> tree = {app};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (std::find(tree.begin(), tree.end(), parent) != tree.end() &&
                std::find(tree.begin(), tree.end(), pid) == tree.end()) {
                tree.push_back(pid);
                grew = true;
            }
        }
    }
    return tree;
}

class IndicatorCpu : public Journey {
protected:
    // Cores used by the app and its web processes over the measured time, while a session listens
    // to the speakers' monitor with the dots of `look`.
    double measure(const std::string& look) {
        auto app = start({}, {"-WEBKIT_DISABLE_COMPOSITING_MODE"});
        if (HasFatalFailure()) return -1;
        EXPECT_TRUE(app->wait_for("main", ready));
        if (look != "as built") EXPECT_EQ(app->eval("main", look_script(look))["value"], true);
        EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
        EXPECT_TRUE(app->wait_for("main", listening));
        std::this_thread::sleep_for(3s);  // the page settles

        std::vector<pid_t> tree;
        for (pid_t pid : processes_with("HOME=" + home_.string(), VELLORAN_APP)) tree = app_tree(pid);
        auto ticks = [&] {
            uint64_t sum = 0;
            for (pid_t pid : tree) sum += process_ticks(pid);
            return sum;
        };
        const uint64_t before = ticks();
        const auto start_time = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(env_number("BENCH_SECONDS", 60)));
        const uint64_t after = ticks();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
        EXPECT_TRUE(app->wait_for("main", listening)) << "the session ended while measured";
        app->quit();
        return double(after - before) / double(sysconf(_SC_CLK_TCK)) / wall;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

TEST_F(IndicatorCpu, ListeningDotsAsBuiltAsTheyWereAndStill) {
    const int rounds = env_number("BENCH_ROUNDS", 3);
    std::map<std::string, std::vector<double>> cores;
    for (int round = 0; round < rounds; ++round) {
        // Each round starts with another look, so that none always meets a warmer machine.
        for (int k = 0; k < 3; ++k) {
            const std::string look = looks[(round + k) % 3];
            cores[look].push_back(measure(look));
            std::printf("%s: %.3f cores\n", look.c_str(), cores[look].back());
            std::fflush(stdout);
        }
    }
    const double old_look = median(cores["old"]), built = median(cores["as built"]), still = median(cores["still"]);
    std::printf("medians while listening: old %.3f, as built %.3f, still %.3f cores; the dots cost %.3f before, %.3f now\n",
                old_look, built, still, old_look - still, built - still);
}
