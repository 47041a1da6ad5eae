// Store benchmarks on real files: one simulation run, and the dashboard snapshot over a growing
// event history next to a bare SQLite read of the same payload rows (the floor any snapshot pays).
// Each history size gets its own database file in a temporary folder, built once and removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "store/dashboard.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

using namespace korvane;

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
    auto templates = simulate(store);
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

void BM_Simulate(benchmark::State& state) {
    Store& store = store_with(state.range(0));
    for (auto _ : state) {
        auto snap = simulate(store);
        if (!snap) state.SkipWithError(snap.error().c_str());
        benchmark::DoNotOptimize(snap);
        state.PauseTiming();
        if (!store.exec("DELETE FROM events WHERE rowid > (SELECT MAX(rowid) - 15 FROM events)")) std::abort();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Simulate)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
    Store& store = store_with(state.range(0));
    for (auto _ : state) {
        auto snap = snapshot(store);
        if (!snap) state.SkipWithError(snap.error().c_str());
        benchmark::DoNotOptimize(snap);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Snapshot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The snapshot as the window receives it: read, parsed and written back to JSON text.
void BM_SnapshotAsText(benchmark::State& state) {
    Store& store = store_with(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto snap = snapshot(store);
        if (!snap) state.SkipWithError(snap.error().c_str());
        std::string text = dump(snap->to_json());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SnapshotAsText)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor: the same query and rows through bare SQLite, payload bytes touched but not parsed.
void BM_RawPayloadRead(benchmark::State& state) {
    sqlite3* db = store_with(state.range(0)).handle();
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT payload FROM events ORDER BY timestamp DESC, rowid DESC", -1, &stmt, nullptr);
        std::size_t total = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            total += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)) + (text != nullptr ? text[0] : 0);
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(total);
    }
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
