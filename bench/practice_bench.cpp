// Store benchmarks on real files: one simulation run, and the dashboard snapshot over a growing
// event history next to a bare SQLite read of the same payload rows (the floor any snapshot pays),
// with the time the store lock is held.
// Each history size gets its own database file in a temporary folder, built once and removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "practice/store_operations.hpp"
#include "sql/sql.hpp"
#include "store/store.hpp"

using namespace korvane;
using namespace korvane::practice;

namespace {

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("korvane-store-bench-" + *new_uuid());
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// A store holding `events` simulated events: the fifteen scenario events repeated with fresh
// ids and rising timestamps, as a long-time user's history would look.
std::map<std::int64_t, std::unique_ptr<Store>>& stores() {
    static std::map<std::int64_t, std::unique_ptr<Store>> all;
    return all;
}

Store& store_with(std::int64_t events) {
    auto& slot = stores()[events];
    if (slot) return *slot;
    auto opened = Store::open(bench_dir() / ("history-" + std::to_string(events) + ".db"));
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().c_str());
        std::abort();
    }
    slot = std::make_unique<Store>(std::move(*opened));
    Store& store = *slot;
    auto stored = simulate(store);
    if (!stored) std::abort();
    auto templates = snapshot_value(std::move(*stored));
    if (!templates) std::abort();
    bool filled = [&]() -> Result<void> {
        KORVANE_TRY(store.exec("DELETE FROM events"));
        KORVANE_ASSIGN(auto tx, store.begin());
        KORVANE_ASSIGN(auto insert, store.prepare("INSERT INTO events(id,timestamp,payload) VALUES(?1,?2,?3)"));
        const std::int64_t start = now_ms() - events * 60'000;  // one event a minute
        for (std::int64_t i = 0; i < events; ++i) {
            SecurityEvent event = templates->events[static_cast<std::size_t>(14 - i % 15)];
            event.id = *new_uuid();
            event.timestamp = rfc3339_from_ms(start + i * 60'000);
            insert.reset();
            KORVANE_TRY(insert.bind_all(event.id, event.timestamp, dump(event.to_json())).run());
        }
        return tx.commit();
    }()
                               .has_value();
    if (!filled) std::abort();
    return store;
}

// CPU time of this thread: steadier than wall time on a shared machine.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Every payload row in snapshot order through bare SQLite, its text copied out into one buffer
// as any answer built from it must: the floor a snapshot pays. The buffer is kept between calls
// (its memory already faulted in), so the floor is the copy alone, never fresh pages.
std::size_t raw_read(const Store& store) {
    static std::string out;
    out.clear();
    auto prepared = store.prepare("SELECT payload FROM events ORDER BY timestamp DESC, rowid DESC");
    if (!prepared) std::abort();
    sqlite3_stmt* stmt = prepared->handle();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        out.append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        out.push_back(',');
    }
    benchmark::DoNotOptimize(out.data());
    return out.size();
}

void BM_Simulate(benchmark::State& state) {
    Store& store = store_with(state.range(0));
    for (auto _ : state) {
        auto stored = simulate(store);
        if (!stored) state.SkipWithError(stored.error().c_str());
        auto text = snapshot_json(std::move(*stored));
        benchmark::DoNotOptimize(text);
        state.PauseTiming();
        if (!store.exec("DELETE FROM events WHERE rowid > (SELECT MAX(rowid) - 15 FROM events)")) std::abort();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Simulate)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// The part of a snapshot that holds the store lock: reading the rows.
void BM_SnapshotRead(benchmark::State& state) {
    Store& store = store_with(state.range(0));
    for (auto _ : state) {
        auto stored = snapshot(store);
        if (!stored) state.SkipWithError(stored.error().c_str());
        benchmark::DoNotOptimize(stored);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The snapshot as the window receives it: rows read under the lock, then the answer's text
// written after its release. Besides the time of the whole, each iteration also times a bare
// read of the same rows (outside the measured time), so that the counters give, on the same
// busy machine: `lock_ms` (wall time the store lock is held), `read_ms` (CPU time of that part),
// `cpu_ms` (CPU time of the whole), `raw_ms` (the bare read, CPU) and `x_raw` (cpu_ms / raw_ms).
void BM_SnapshotAsText(benchmark::State& state) {
    Store& store = store_with(state.range(0));
    std::size_t bytes = 0;
    double lock_ms = 0;
    double raw_ms = 0;
    double whole_ms = 0;
    double read_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double raw_start = thread_cpu_ms();
        benchmark::DoNotOptimize(raw_read(store));
        raw_ms += thread_cpu_ms() - raw_start;
        state.ResumeTiming();

        const double cpu_start = thread_cpu_ms();
        const auto wall_start = std::chrono::steady_clock::now();
        auto stored = snapshot(store);
        lock_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
        read_ms += thread_cpu_ms() - cpu_start;
        if (!stored) {
            state.SkipWithError(stored.error().c_str());
            break;
        }
        auto text = snapshot_json(std::move(*stored));
        whole_ms += thread_cpu_ms() - cpu_start;
        if (!text) {
            state.SkipWithError(text.error().c_str());
            break;
        }
        bytes = text->text.size();
        benchmark::DoNotOptimize(text);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["lock_ms"] = lock_ms / n;
    state.counters["raw_ms"] = raw_ms / n;
    state.counters["read_ms"] = read_ms / n;
    state.counters["cpu_ms"] = whole_ms / n;
    state.counters["x_raw"] = raw_ms > 0 ? whole_ms / raw_ms : 0;
}
BENCHMARK(BM_SnapshotAsText)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor: the same query and rows through bare SQLite, payload text copied out but not checked.
void BM_RawPayloadRead(benchmark::State& state) {
    const Store& store = store_with(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(raw_read(store));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawPayloadRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stores().clear();  // close every connection before the files go
    std::error_code ignored;
    std::filesystem::remove_all(bench_dir(), ignored);
    return 0;
}
