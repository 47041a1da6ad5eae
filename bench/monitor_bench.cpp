// Monitor benchmarks on the real system: one process scan with about 500 processes running next
// to the bare pid+name listing (the floor), the monitor's idle CPU over 60 s, and a burst of
// 10k file creations in a protected folder (wall time until stored, stored vs dropped), and the
// set-up walk of 20,000 folders with the latency of a stop (and of status()) during it.
// Helper processes (copies of sleep) are started by main and ended before it returns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "monitor/storage.hpp"
#include "platform/processes.hpp"
#include "store/settings.hpp"

using namespace korvane;
using namespace korvane::monitor;
namespace fs = std::filesystem;

namespace {

constexpr int kTargetProcesses = 500;

fs::path g_dir;
std::vector<pid_t> g_helpers;

void start_helpers() {
    const int running = static_cast<int>(platform::list_process_names().size());
    const fs::path exe = g_dir / "kv-bench-helper";
    fs::copy_file("/usr/bin/sleep", exe);
    for (int i = running; i < kTargetProcesses; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execl(exe.c_str(), exe.c_str(), "600", nullptr);
            ::_exit(127);
        }
        if (pid > 0) g_helpers.push_back(pid);
    }
}

void end_helpers() {
    for (pid_t pid : g_helpers) ::kill(pid, SIGKILL);
    for (pid_t pid : g_helpers) ::waitpid(pid, nullptr, 0);
    g_helpers.clear();
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

SharedStore open_store(const fs::path& file, const std::vector<std::string>& folders,
                       const std::vector<std::string>& names) {
    fs::create_directories(file.parent_path());
    auto opened = Store::open(file);
    if (!opened) std::abort();
    auto store = std::make_shared<Guarded<Store>>(std::move(*opened));
    auto locked = store->lock();
    Settings s;
    s.protected_folders = folders;
    if (!write_settings(**locked, s, [](Store&) { return ok(); }) ||
        !save_monitoring_config(**locked, MonitoringConfig{names}))
        std::abort();
    return store;
}

// One process scan as the worker does it, on a warm snapshot (executable paths already known).
void BM_ProcessScanWarm(benchmark::State& state) {
    platform::ProcessSnapshot snapshot;
    if (!snapshot.refresh()) std::abort();
    const std::set<std::string> candidates{"claude", "codex", "cursor", "ollama"};
    std::size_t processes = 0, matches = 0;
    for (auto _ : state) {
        if (!snapshot.refresh()) std::abort();
        auto found = scan(snapshot, candidates);
        processes = snapshot.processes().size();
        matches = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_ProcessScanWarm)->Unit(benchmark::kMillisecond);

// The same with every helper a candidate: the cost of building ~400 identities per scan.
void BM_ProcessScanWarmAllMatch(benchmark::State& state) {
    platform::ProcessSnapshot snapshot;
    if (!snapshot.refresh()) std::abort();
    const std::set<std::string> candidates{"kv-bench-helper"};
    std::size_t matches = 0;
    for (auto _ : state) {
        if (!snapshot.refresh()) std::abort();
        auto found = scan(snapshot, candidates);
        matches = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_ProcessScanWarmAllMatch)->Unit(benchmark::kMillisecond);

// The first scan of a run: every executable path is read.
void BM_ProcessScanCold(benchmark::State& state) {
    const std::set<std::string> candidates{"claude", "codex", "cursor", "ollama"};
    std::size_t processes = 0;
    for (auto _ : state) {
        platform::ProcessSnapshot snapshot;
        if (!snapshot.refresh()) std::abort();
        benchmark::DoNotOptimize(scan(snapshot, candidates));
        processes = snapshot.processes().size();
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ProcessScanCold)->Unit(benchmark::kMillisecond);

// The floor: pid and name of every process, nothing else.
void BM_ListPidAndNameFloor(benchmark::State& state) {
    std::size_t processes = 0;
    for (auto _ : state) {
        auto list = platform::list_process_names();
        processes = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ListPidAndNameFloor)->Unit(benchmark::kMillisecond);

// A running monitor with nothing to report for 60 s: the process's CPU time over that minute
// (the main thread only sleeps), as a share of one core.
void BM_MonitorIdleCpu60s(benchmark::State& state) {
    const fs::path folder = g_dir / "idle-protected";
    fs::create_directories(folder / "a" / "b");
    auto store =
        open_store(g_dir / "idle-data" / "protection.db", {folder.string()}, {"claude", "codex", "Cursor", "ollama"});
    for (auto _ : state) {
        Monitor monitor;
        if (!monitor.start(store)) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // set-up and first scan
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const double cpu = cpu_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        (void)monitor.stop();
        state.SetIterationTime(wall);
        state.counters["cpu_ms"] = cpu * 1000;
        state.counters["core_percent"] = 100 * cpu / wall;
    }
}
BENCHMARK(BM_MonitorIdleCpu60s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// How long stop() takes once the worker is in its loop: the 100 ms wait plus work in progress.
void BM_MonitorStopLatency(benchmark::State& state) {
    auto store = open_store(g_dir / "stop-data" / "protection.db", {}, {"claude", "codex", "Cursor", "ollama"});
    for (auto _ : state) {
        Monitor monitor;
        if (!monitor.start(store)) std::abort();
        while (!monitor.status().last_scan) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(37));  // somewhere inside a wait
        const auto t0 = std::chrono::steady_clock::now();
        (void)monitor.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}
BENCHMARK(BM_MonitorStopLatency)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A protected folder holding 20,000 folders (200 x 100), made once for the set-up walk benchmarks.
const fs::path& tree_20k() {
    static const fs::path root = [] {
        fs::path r = g_dir / "tree-20k";
        for (int i = 0; i < 200; ++i)
            for (int j = 0; j < 100; ++j)
                fs::create_directories(r / (std::string("d").append(std::to_string(i))) /
                                       (std::string("e").append(std::to_string(j))));
        return r;
    }();
    return root;
}

// The whole set-up walk of 20,000 folders: from start() until the folder is listed as watched.
void BM_MonitorSetUpWalk20k(benchmark::State& state) {
    const fs::path& tree = tree_20k();
    auto store = open_store(g_dir / "walk-data" / "protection.db", {tree.string()}, {});
    for (auto _ : state) {
        Monitor monitor;
        const auto t0 = std::chrono::steady_clock::now();
        if (!monitor.start(store)) std::abort();
        while (monitor.status().watched_folders.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        (void)monitor.stop();
    }
}
BENCHMARK(BM_MonitorSetUpWalk20k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// stop() 50 ms into the set-up walk of 20,000 folders, with status() called from another thread
// (as the window does) as soon as the stop has begun: how long each of the two takes.
void BM_MonitorStopDuringSetUpWalk20k(benchmark::State& state) {
    const fs::path& tree = tree_20k();
    auto store = open_store(g_dir / "walk-stop-data" / "protection.db", {tree.string()}, {});
    double status_total = 0, status_max = 0;
    int rounds = 0;
    for (auto _ : state) {
        Monitor monitor;
        if (!monitor.start(store)) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::atomic<bool> stopping{false};
        double status_s = 0;
        std::thread window([&] {
            while (!stopping.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto s0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(monitor.status());
            status_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        });
        const auto t0 = std::chrono::steady_clock::now();
        stopping.store(true);
        (void)monitor.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        window.join();
        status_total += status_s;
        status_max = std::max(status_max, status_s);
        ++rounds;
    }
    state.counters["status_ms_mean"] = 1000 * status_total / rounds;
    state.counters["status_ms_max"] = 1000 * status_max;
}
BENCHMARK(BM_MonitorStopDuringSetUpWalk20k)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

std::int64_t max_observation_id(const SharedStore& store) {
    auto locked = store->lock();
    auto stmt = (*locked)->prepare("SELECT coalesce(max(id),0) FROM observations");
    if (!stmt) std::abort();
    auto value = stmt->scalar_int64();
    return value ? *value : 0;
}

// 10k files created as fast as possible in a protected folder: wall time from the first creation
// until the stored rows stop growing, and how many observations were stored or dropped.
void BM_MonitorBurst10kCreations(benchmark::State& state) {
    constexpr int kFiles = 10000;
    int round = 0;
    for (auto _ : state) {
        const fs::path folder = g_dir / (std::string("burst-protected-").append(std::to_string(round)));
        fs::create_directories(folder);
        auto store = open_store(g_dir / (std::string("burst-data-").append(std::to_string(round))) / "protection.db",
                                {folder.string()}, {});
        ++round;
        Monitor monitor;
        if (!monitor.start(store)) std::abort();
        while (monitor.status().watched_folders.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::int64_t base = max_observation_id(store);

        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i) {
            int fd = ::open((folder / (std::string("f").append(std::to_string(i)))).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ::close(fd);
        }
        const double create_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Done when nothing new was stored for 500 ms (bounded at 60 s).
        std::int64_t last = max_observation_id(store);
        auto last_change = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last_change < std::chrono::milliseconds(500) &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::int64_t now_id = max_observation_id(store);
            if (now_id != last) {
                last = now_id;
                last_change = std::chrono::steady_clock::now();
            }
        }
        const double wall = std::chrono::duration<double>(last_change - t0).count();
        (void)monitor.stop();
        const auto status = monitor.status();
        state.SetIterationTime(wall);
        state.counters["create_ms"] = create_s * 1000;
        state.counters["stored"] = static_cast<double>(last - base);
        state.counters["dropped"] = static_cast<double>(status.dropped_events);
        state.counters["errors"] = static_cast<double>(status.errors.size());
    }
}
BENCHMARK(BM_MonitorBurst10kCreations)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (fs::temp_directory_path() / "korvane-monitor-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    g_dir = pattern;
    start_helpers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    end_helpers();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
