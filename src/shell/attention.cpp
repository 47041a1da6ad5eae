// The pending queue turned into notifications and window counts.
#include "shell/attention.hpp"

#include <algorithm>
#include <set>

#include "broker/lifecycle.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/visible_text.hpp"

namespace korvane::shell {

namespace {

// The return after the switch covers kind values outside the listed enumerators.
std::string_view kind_label(ActionKind kind) {
    switch (kind) {
        case ActionKind::ReadFile:
            return "Read a file";
        case ActionKind::DeleteFiles:
            return "Delete files";
        case ActionKind::ModifyFiles:
            return "Modify files";
        case ActionKind::PowerShell:
            return "Run PowerShell";
        case ActionKind::Shell:
            return "Run a shell command";
        case ActionKind::LaunchExecutable:
            return "Launch an executable";
        case ActionKind::OutboundTransfer:
            return "Transfer data outbound";
    }
    return "Unknown action";
}

// Only a count of exactly 1 is singular, so 0 gives "0 declared files".
std::string files_text(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " declared file" : " declared files");
}

// These action names label the notification buttons, and act compares against the same values.
constexpr std::string_view kDecide = "decide";
constexpr std::string_view kShow = "show";

}  // namespace

platform::Notification request_notification(const broker::PermissionRequest& request, const std::string& nonce) {
    platform::Notification n;
    const auto& attempt = request.attempt;
    n.title = "Permission request: " + std::string(kind_label(attempt.kind));
    n.body = visible_text(attempt.agent) + " · " + files_text(attempt.file_count) + "\n" +
             visible_text(attempt.resource) + "\nRisk: " + std::string(enum_text(request.assessment.risk));
    // A button target reads as "ID NONCE CHOICE", for example "r1 n1 BLOCK". act splits it at the
    // first two spaces.
    const std::string target = request.id + " " + nonce + " ";
    n.buttons.push_back({"Allow once", std::string(kDecide), target + "ALLOW_ONCE"});
    n.buttons.push_back({"Block", std::string(kDecide), target + "BLOCK"});
    n.default_action = kShow;
    n.default_target = request.id;
    // Only Dangerous and Critical requests are marked urgent.
    n.urgent = request.assessment.risk == Risk::Critical || request.assessment.risk == Risk::Dangerous;
    return n;
}

platform::Notification summary_notification(std::size_t waiting) {
    platform::Notification n;
    n.title = std::to_string(waiting) + " permission requests are waiting";
    n.body = "Agents are waiting for your decision in Korvane.";
    // An empty target makes act fall back to the first waiting request.
    n.buttons.push_back({"Review " + std::to_string(waiting) + " requests", std::string(kShow), ""});
    n.default_action = kShow;
    n.default_target = "";
    n.urgent = true;
    return n;
}

std::string waiting_json(std::size_t waiting, const std::optional<std::string>& first) {
    OJson out = OJson::object();
    out["waiting"] = waiting;
    out["first"] = first ? OJson(*first) : OJson(nullptr);
    return dump(out);
}

std::string request_id_json(const std::string& id) {
    OJson out = OJson::object();
    out["id"] = id;
    return dump(out);
}

Attention::Attention(AppState& app, LiveState& live, AttentionSink sink)
    : app_(app), live_(live), sink_(std::move(sink)) {}

std::optional<std::string> Attention::first_waiting() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front();
}

// If the lock or the pending read fails, the previous lists stay in place and nothing is
// announced. announce runs after the lock is released.
void Attention::refresh(std::int64_t now) {
    {
        auto guard = app_.store->lock();
        if (!guard) return;
        auto pending = broker::pending_requests(**guard, now);
        if (!pending) return;  // the next tick tries again
        // waiting_ keeps the order returned by pending_requests, and by_id_ holds the same
        // requests keyed by id.
        waiting_.clear();
        by_id_.clear();
        for (auto& request : *pending) {
            waiting_.push_back(request.id);
            by_id_.emplace(request.id, std::move(request));
        }
    }
    announce();
}

void Attention::announce() {
    // Withdraw what is no longer waiting.
    for (auto it = shown_.begin(); it != shown_.end();) {
        // A notification whose request is no longer pending is withdrawn, and its nonce is
        // forgotten.
        if (!by_id_.count(it->first)) {
            if (sink_.withdraw) sink_.withdraw("request-" + it->first);
            it = shown_.erase(it);
        } else {
            ++it;
        }
    }
    const bool notify = live_.desktop.preferences.notifications;
    // With notifications off, every shown item is withdrawn, but the count callback below still
    // runs.
    if (!notify) {
        withdraw_all();
    } else if (waiting_.empty()) {
        if (summary_shown_ && sink_.withdraw) sink_.withdraw(kSummaryId);
        summary_shown_ = false;
    } else if (summary_shown_ || waiting_.size() > kMaxSingleNotifications) {
        // A flood: one notification with the count, until the queue is empty again.
        for (const auto& [id, nonce] : shown_)
            if (sink_.withdraw) sink_.withdraw("request-" + id);
        shown_.clear();
        // Once the summary is shown, it stays the only notification until the queue empties. It is
        // sent again only when the count changes.
        if (!summary_shown_ || summary_count_ != waiting_.size()) {
            if (sink_.notify) sink_.notify(kSummaryId, summary_notification(waiting_.size()));
            summary_shown_ = true;
            summary_count_ = waiting_.size();
        }
    } else {
        for (const auto& id : waiting_) {
            if (shown_.count(id)) continue;
            // Each notification gets its own nonce. If making one fails, the request is skipped,
            // and a later announce tries again.
            auto nonce = new_uuid();
            if (!nonce) continue;
            shown_.emplace(id, *nonce);
            // at() finds the request because waiting_ and by_id_ are filled together in refresh.
            if (sink_.notify) sink_.notify("request-" + id, request_notification(by_id_.at(id), *nonce));
        }
    }
    auto first = first_waiting();
    // The callback runs only when the count or the first id differs from the last report.
    if (waiting_.size() != last_count_ || first != last_first_) {
        last_count_ = waiting_.size();
        last_first_ = first;
        if (sink_.waiting_changed) sink_.waiting_changed(waiting_.size(), first);
    }
}

void Attention::withdraw_all() {
    for (const auto& [id, nonce] : shown_)
        if (sink_.withdraw) sink_.withdraw("request-" + id);
    shown_.clear();
    if (summary_shown_ && sink_.withdraw) sink_.withdraw(kSummaryId);
    summary_shown_ = false;
}

void Attention::act(std::string_view action, std::string_view target, std::int64_t now) {
    if (action == kShow) {
        std::string id(target);
        // An empty or unknown target falls back to the first waiting request, or to an empty id
        // when none is waiting.
        if (id.empty() || !by_id_.count(id)) id = first_waiting().value_or("");
        if (sink_.show_request) sink_.show_request(id);
        return;
    }
    if (action != kDecide) return;
    // "ID NONCE CHOICE": the nonce proves the action came from the notification this app showed
    // for exactly this request, not from another program on the session bus.
    auto first_space = target.find(' ');
    // For "r1 n1 BLOCK", first_space is 2 and second_space is 5, which gives id "r1", nonce "n1"
    // and choice "BLOCK". A target with fewer than two spaces is ignored.
    auto second_space = first_space == std::string_view::npos ? first_space : target.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) return;
    std::string id(target.substr(0, first_space));
    std::string_view nonce = target.substr(first_space + 1, second_space - first_space - 1);
    std::string_view choice_text = target.substr(second_space + 1);
    auto shown = shown_.find(id);
    // The nonce must equal the one stored when this request's notification was shown.
    if (shown == shown_.end() || shown->second != nonce) return;
    Choice choice;
    if (choice_text == "ALLOW_ONCE") {
        // As on the card: allowing needs the running service; blocking does not.
        if (!live_.broker.status().running) return;
        choice = Choice::AllowOnce;
    } else if (choice_text == "BLOCK") {
        choice = Choice::Block;
    } else {
        return;
    }
    {
        auto guard = app_.store->lock();
        if (!guard) return;
        Store& store = **guard;
        // Only the request that was announced, still pending and unchanged.
        auto current = broker::pending_requests(store, now);
        if (!current) return;
        auto it = std::find_if(current->begin(), current->end(), [&](const auto& r) { return r.id == id; });
        auto announced = by_id_.find(id);
        // The fresh pending request must compare equal to the announced one. A request that
        // changed since it was shown is not decided from the notification.
        if (it == current->end() || announced == by_id_.end() || !(*it == announced->second)) return;
        (void)broker::decide_permission(store, id, choice, now);
    }
    // refresh runs after the lock is released and reads the queue again, which withdraws the
    // decided request's notification.
    refresh(now);
}

}  // namespace korvane::shell
