// One run of the monitor's worker: set-up (folder watches), the loop (process scans every
// 2 seconds, file notifications, one stored batch per iteration) and tear-down. Everything
// here runs on the "korvane-monitor" thread; it takes the notifications from the watcher's own
// bounded queue, where the watcher's thread puts them without waiting.
// Locks: the status lock and the store lock, each briefly and never together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "monitor/change_window.hpp"
#include "monitor/records.hpp"
#include "platform/file_watch.hpp"
#include "platform/processes.hpp"
#include "store/store.hpp"

namespace korvane::monitor {

using SharedStatus = std::shared_ptr<Guarded<MonitorStatus>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Appends a message to the status errors unless an identical one is there; keeps the newest 20.
// A poisoned status lock discards the message.
void add_error(Guarded<MonitorStatus>& status, const std::string& message);

// The candidate processes of a snapshot: name lower-cased equals a candidate exactly; ascending pid.
std::vector<ProcessIdentity> scan(const platform::ProcessSnapshot& snapshot, const std::set<std::string>& candidates);

// One observation per path (raw bytes; the observation carries it as text), scored with the
// settings; each path is recorded in the window at `now` first so its bulk count is part of the
// score. The window counts raw paths, so names that differ only in bytes that are not UTF-8
// count apart even though their texts are alike.
std::vector<Observation> file_observations(const std::vector<std::string>& paths, ChangeWindow& window, ActionKind kind,
                                           const Settings& settings, std::string_view category, Instant now);

// Everything `run` needs; handed to the worker thread by `Monitor::start`.
struct RunArguments {
    SharedStore store;
    Settings settings;
    MonitoringConfig config;
    std::optional<std::string> excluded_directory;
    StopFlag stop;
    SharedStatus status;
};

// The state of one worker run. `run` drives it; tests may drive the steps one by one.
class RunState {
public:
    explicit RunState(RunArguments arguments);
    ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // Creates the watcher and watches the protected folders, in order; returns early once the
    // stop flag is set (also in the middle of a folder's walk).
    void set_up();
    // One iteration of the loop: a scan when due (with a retry of the folders that are missing or
    // were removed), one item of the watcher's queue (waiting up to 100 ms), a store write.
    void iterate();
    void tear_down();

    void scan_processes();
    // Watches again the protected folders that are missing or were removed and are back.
    void rewatch();
    void handle(platform::FileEvent&& event);
    void handle(platform::FileWatchError&& error);
    void store_pending();

    const std::vector<Observation>& pending() const { return pending_; }
    // Notifications lost so far: beyond a notification's first 64 paths, refused by the full
    // queue, or in a batch the store refused.
    std::uint64_t dropped() const;

private:
    // One protected folder entry as configured, and how it stands.
    struct Folder {
        std::string configured;
        std::string resolved;  // the canonical path, once it could be resolved
        bool watched = false;
        bool retry = false;              // missing, removed or named twice: looked at again each scan
        std::vector<std::string> stale;  // messages about it that no longer hold once it is watched
    };

    bool stopping() const;
    void watch_folder(Folder& folder, bool at_start);
    // The watched entries to the status, and the folders to score against: every entry as
    // configured and as resolved (observations name resolved paths).
    void publish_folders();

    RunArguments args_;
    std::optional<std::string> excluded_;  // the excluded directory as text, as paths are compared
    Settings scoring_;
    std::uint64_t dropped_ = 0;  // by the worker itself; the watcher counts those its queue refused
    std::unique_ptr<platform::FileWatcher> watcher_;
    std::vector<Folder> folders_;
    std::set<std::string> candidates_;
    std::unique_ptr<platform::ProcessSnapshot> snapshot_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, ProcessIdentity> known_;
    ChangeWindow window_;
    std::vector<Observation> pending_;
    Instant next_scan_{};
};

// The worker thread body: set-up, the loop until the stop flag is seen, tear-down.
void run(RunArguments arguments);

}  // namespace korvane::monitor
