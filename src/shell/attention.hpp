// Making sure the person sees a waiting request: once a second the queue of pending permission
// requests is read, each new one gets a desktop notification (a flood collapses into one with the
// count), decided or expired ones withdraw theirs, and the window shows the count. A notification's
// "Allow once" and "Block" decide exactly that request under the card's rules: only while it is
// still pending, "Allow once" only while the service runs. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/model.hpp"
#include "platform/notifications.hpp"
#include "shell/state.hpp"

namespace korvane::shell {

// Where the attention goes: the desktop's notifications and window in the app.
struct AttentionSink {
    std::function<void(const std::string& id, const platform::Notification&)> notify;
    std::function<void(const std::string& id)> withdraw;
    // The number waiting and the oldest one's id, after every change.
    std::function<void(std::size_t waiting, const std::optional<std::string>& first)> waiting_changed;
    // The person asked to see a request (a notification was clicked): show the window on it.
    std::function<void(const std::string& request_id)> show_request;
};

// The notification for one request: the agent, the action and the risk in words, with format
// characters made visible as on the cards. Nothing else of the request travels.
platform::Notification request_notification(const broker::PermissionRequest& request, const std::string& nonce);

// The notification that stands for `waiting` requests at once.
platform::Notification summary_notification(std::size_t waiting);

// {"waiting":N,"first":ID or null}: what the window's frame shows.
std::string waiting_json(std::size_t waiting, const std::optional<std::string>& first);
// {"id":ID}
std::string request_id_json(const std::string& id);

class Attention {
public:
    // More waiting requests than this are announced by one notification with the count.
    static constexpr std::size_t kMaxSingleNotifications = 3;
    static constexpr const char* kSummaryId = "waiting-requests";

    Attention(AppState& app, LiveState& live, AttentionSink sink);

    // Reads the queue and brings notifications and counts up to date.
    void refresh(std::int64_t now);

    // A notification's action: "decide" with target "ID NONCE CHOICE", "show" with a request id
    // or "" for the first waiting one. Anything stale or unknown changes nothing.
    void act(std::string_view action, std::string_view target, std::int64_t now);

    // Withdraws every notification (when notifications are switched off).
    void withdraw_all();

    std::size_t waiting() const { return waiting_.size(); }
    std::optional<std::string> first_waiting() const;

private:
    void announce();

    AppState& app_;
    LiveState& live_;
    AttentionSink sink_;
    std::vector<std::string> waiting_;                        // ids, oldest first
    std::map<std::string, broker::PermissionRequest> by_id_;  // the waiting requests
    std::map<std::string, std::string> shown_;                // request id -> nonce of its notification
    bool summary_shown_ = false;
    std::size_t summary_count_ = 0;
    std::size_t last_count_ = static_cast<std::size_t>(-1);
    std::optional<std::string> last_first_;
};

}  // namespace korvane::shell
