// Cost of one live snapshot, the read the live pages repeat every 3 seconds, on a full store:
// 300 permission requests, 100 integrations (half revoked) and 2000 observations. Measured as the
// record read under the store lock and as the whole get_live_snapshot command through the
// dispatcher (lookup, read, JSON text), next to the same command on an empty store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "monitor/storage.hpp"
#include "shell/dispatch.hpp"
#include "shell/live_commands.hpp"
#include "store/store.hpp"

using namespace korvane;
using namespace korvane::shell;

namespace {

void die(const std::string& what) {
    std::cerr << "shell_live_bench: " << what << "\n";
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): a failed set-up ends the bench
}

template <class T>
T must(Result<T>&& result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A temporary data folder with its own store and the live state the commands receive.
struct Fixture {
    std::filesystem::path dir;
    Runtime runtime{1, 1};
    AppState app;
    std::optional<LiveState> live;
    RemoteTestState remote;
    std::optional<CommandContext> context;

    Fixture() {
        char pattern[] = "/tmp/korvane-live-bench-XXXXXX";
        if (!mkdtemp(pattern)) die("cannot create a temporary folder");
        dir = pattern;
        app.store = std::make_shared<Guarded<Store>>(must(Store::open(dir / "protection.db"), "open"));
        live.emplace(runtime.io());
        context.emplace(CommandContext{app, *live, remote, runtime, [](const std::function<void()>& task) { task(); }});
    }
    ~Fixture() {
        runtime.stop();
        live.reset();
        std::filesystem::remove_all(dir);
    }
    Store& store() {
        auto guard = app.store->lock();
        if (!guard) die("store lock");
        return **guard;  // single-threaded set-up: the guard's scope does not matter here
    }
};

// 100 integrations (50 revoked, 50 active), 300 requests from the active ones in mixed states
// (pending, ready, denied and expired by revocation) and 2000 observations of every category.
void fill(Store& store) {
    for (int i = 0; i < 50; ++i) {
        auto enrolled = must(broker::enroll(store, "Retired agent " + std::to_string(i)), "enroll");
        must(broker::revoke_client(store, enrolled.client.id), "revoke");
    }
    std::vector<broker::IntegrationClient> active;
    active.reserve(50);
    for (int i = 0; i < 50; ++i)
        active.push_back(must(broker::enroll(store, "Agent " + std::to_string(i)), "enroll").client);

    const ActionKind kinds[] = {ActionKind::ReadFile, ActionKind::ModifyFiles, ActionKind::DeleteFiles};
    for (int i = 0; i < 300; ++i) {
        broker::PermissionInput input;
        input.request_id = *new_uuid();
        input.kind = kinds[i % 3];
        // Inside a default protected folder: every request waits for the user.
        input.resource = "C:\\Users\\Demo\\Documents\\Finance\\quarter-" + std::to_string(i) + "\\ledger.xlsx";
        input.file_count = 1 + i % 7;
        auto request = must(broker::submit_permission(store, active[i % 50], input, now_ms()), "submit");
        if (i % 3 == 0) must(broker::decide_permission(store, request.id, Choice::Block, now_ms()), "block");
        if (i % 3 == 1 && i < 150)
            must(broker::decide_permission(store, request.id, Choice::AllowOnce, now_ms()), "allow");
    }

    std::vector<monitor::Observation> batch;
    for (int i = 0; i < 2000; ++i) {
        monitor::Observation o;
        o.timestamp = now_rfc3339();
        if (i % 10 == 0) {
            o.category = "process_seen";
            o.resource = "/usr/local/bin/agent-" + std::to_string(i);
            o.actor = monitor::ProcessIdentity{static_cast<std::uint32_t>(1000 + i), 1765000000, "agent",
                                               "/usr/local/bin/agent-" + std::to_string(i)};
            o.risk = Risk::Caution;
            o.explanation =
                "Process name matches a configured agent candidate. Name matching is not verified agent identity. "
                "No action was blocked.";
        } else {
            o.category = i % 3 == 0 ? "file_removed" : (i % 3 == 1 ? "file_created" : "file_changed");
            o.resource = "/home/demo/Documents/Finance/report-" + std::to_string(i) + ".xlsx";
            o.risk = Risk::Dangerous;
            o.explanation =
                "Observed after the filesystem notification; actor unknown. 1 distinct paths of this operation type "
                "in the last 10 seconds (bounded window). Resource is inside a user-protected folder. Nothing was "
                "prevented.";
        }
        batch.push_back(std::move(o));
        if (batch.size() == 100) {
            must(monitor::record_observations(store, batch), "record");
            batch.clear();
        }
    }
}

// Built on first use, removed at exit.
Fixture& full() {
    static Fixture fixture;
    static const bool filled = (fill(fixture.store()), true);
    (void)filled;
    return fixture;
}

Fixture& empty() {
    static Fixture fixture;
    return fixture;
}

void BM_LiveSnapshotRecord(benchmark::State& state) {
    Fixture& f = full();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto snapshot = live_snapshot(f.app, *f.live);
        if (!snapshot) die(snapshot.error());
        rows = snapshot->requests.size() + snapshot->clients.size() + snapshot->observations.size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LiveSnapshotRecord)->Unit(benchmark::kMillisecond);

// The parts of the record, each under its own hold of the store lock: where the time goes.
template <class Read>
void part(benchmark::State& state, Read read) {
    Fixture& f = full();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto guard = f.app.store->lock();
        if (!guard) die("store lock");
        auto result = read(**guard);
        if (!result) die(result.error());
        rows = result->size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
void BM_Part_PermissionRequests(benchmark::State& state) {
    part(state, [](Store& s) { return broker::permission_requests(s); });
}
void BM_Part_Observations(benchmark::State& state) {
    part(state, [](Store& s) { return monitor::observations(s); });
}
void BM_Part_Clients(benchmark::State& state) {
    part(state, [](Store& s) { return broker::clients(s); });
}
BENCHMARK(BM_Part_PermissionRequests)->Unit(benchmark::kMillisecond);

// The request rows alone, without decoding: one statement prepared per request id (as the read
// does) against a single query returning the same 300 rows.
void BM_Rows_RequestsStatementPerId(benchmark::State& state) {
    Fixture& f = full();
    for (auto _ : state) {
        auto guard = f.app.store->lock();
        Store& s = **guard;
        auto ids = must(s.prepare("SELECT id FROM permission_requests ORDER BY created_at DESC,rowid DESC LIMIT 300"),
                        "prepare");
        std::size_t bytes = 0;
        while (*ids.step()) {
            auto row = must(s.prepare("SELECT payload,state,choice FROM permission_requests WHERE id=?1"), "prepare");
            if (*row.bind(1, ids.column_text(0)).step()) bytes += row.column_text(0).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
void BM_Rows_RequestsOneQuery(benchmark::State& state) {
    Fixture& f = full();
    for (auto _ : state) {
        auto guard = f.app.store->lock();
        Store& s = **guard;
        auto rows =
            must(s.prepare("SELECT payload,state,choice FROM permission_requests ORDER BY created_at DESC,rowid "
                           "DESC LIMIT 300"),
                 "prepare");
        std::size_t bytes = 0;
        while (*rows.step()) bytes += rows.column_text(0).size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Rows_RequestsStatementPerId)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rows_RequestsOneQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Part_Observations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Part_Clients)->Unit(benchmark::kMillisecond);

void command(benchmark::State& state, Fixture& f) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::optional<Answer> answer;
        dispatch(*f.context, R"({"cmd":"get_live_snapshot","args":{}})",
                 [&](Answer a) { answer.emplace(std::move(a)); });
        if (!answer || !*answer) die(answer ? answer->error() : "no answer");
        bytes = (*answer)->size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_GetLiveSnapshotCommand_Full(benchmark::State& state) { command(state, full()); }
BENCHMARK(BM_GetLiveSnapshotCommand_Full)->Unit(benchmark::kMillisecond);

void BM_GetLiveSnapshotCommand_Empty(benchmark::State& state) { command(state, empty()); }
BENCHMARK(BM_GetLiveSnapshotCommand_Empty)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
