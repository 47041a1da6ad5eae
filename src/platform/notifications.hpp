// Desktop notifications through the session's notification service. Each notification has an id
// of our choosing: sending again with the same id replaces it, withdrawing removes it. Buttons and
// the notification's default action come back through AppHooks::notification_action with their
// action and target. Main thread, while the application runs (run_application).
#pragma once

#include <string>
#include <vector>

namespace korvane::platform {

struct NotificationButton {
    std::string label;
    std::string action;
    std::string target;
};

struct Notification {
    std::string title;
    std::string body;  // plain text; markup in it is never interpreted
    std::vector<NotificationButton> buttons;
    std::string default_action;  // when the notification itself is clicked ("" for none)
    std::string default_target;
    bool urgent = false;
};

void send_notification(const std::string& id, const Notification& notification);
void withdraw_notification(const std::string& id);

}  // namespace korvane::platform
