// The desktop's own commands: its preferences (notifications, the service at launch, what closing
// the window does, starting at login). Main thread.
#pragma once

#include <vector>

#include "shell/dispatch.hpp"

namespace korvane::shell {

// get_waiting, get_app_preferences, save_app_preferences, get_start_at_login,
// set_start_at_login, close_window, quit_app.
std::vector<Command> desktop_commands();

}  // namespace korvane::shell
