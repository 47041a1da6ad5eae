// The main window: a webview that shows the embedded interface files from the application's own
// scheme (korvane://localhost/) and passes the page's bridge messages to the core.
// Everything here runs on the toolkit's main thread, except post_to_main and calling a BridgeReply.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korvane::platform {

// One interface file compiled into the executable.
struct WebAsset {
    std::string_view path;  // "/index.html", "/assets/app-1a2b.js"
    std::string_view mime;  // Content-Type sent with it
    std::string_view bytes;
};

// Finds an interface file by its path; nullptr when there is none.
using AssetLookup = std::function<const WebAsset*(std::string_view path)>;

// Answers one bridge message, exactly once, from any thread: the JSON text of the result,
// or the failure sentence (the page's Promise rejects with it).
using BridgeReply = std::function<void(Result<std::string> answer)>;

// Receives each bridge message (its text) on the main thread.
using BridgeHandler = std::function<void(std::string message, BridgeReply reply)>;

struct WindowSpec {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string app_name;                 // also reported to an automation session
    std::string version;                  // "major.minor.patch"
    std::string content_security_policy;  // sent with every interface file
    std::string icon_path;                // asset path of the window icon ("" for none)
    std::string background;               // shown before the page paints, e.g. "#0b1219"
    bool dark = false;                    // prefer the toolkit's dark variant for the frame
    bool automation = false;              // lets a WebDriver session drive the window
};

// Initialises the toolkit (needs a display); the failure names the cause.
Result<void> init_toolkit(int& argc, char**& argv);

// What closing the window does.
enum class CloseAction {
    Quit,  // the window closes and the application ends
    Hide,  // the window hides; the application keeps running
    Stay,  // nothing happens (the application asks the person first)
};

// What the application asks of the shell around the window. Main thread.
struct AppHooks {
    // Runs once, in the one running instance, before the window exists; a failure ends the start.
    std::function<Result<void>()> start_up;
    // A notification's button or the notification itself was chosen: the action and its target.
    std::function<void(const std::string& action, const std::string& target)> notification_action;
    // The window's close button: what happens to the window and the application.
    std::function<CloseAction()> on_close;
    // Called once the window exists and after each time it is shown again.
    std::function<void()> window_shown;
    bool start_hidden = false;  // started at login: no window until the user opens Korvane
};

// Runs the application: one instance per user session (the application identifier on the
// session bus). A second launch shows the running instance's window and returns at once. The
// first shows the main window at korvane://localhost/ and runs the event loop until it quits.
// The bridge is the script message handler "korvane" whose postMessage returns a Promise.
Result<void> run_application(const WindowSpec& spec, AssetLookup assets, BridgeHandler bridge, AppHooks hooks);

// ---- the running window (main thread; no effect before the window exists) ----

// The number of requests waiting for a decision: shown in the window title, and the window asks
// for attention (urgency hint) while it is not the active window.
void set_waiting_count(std::size_t waiting);

// Shows and raises the window.
void present_window();

// Hides the window; the application keeps running.
void hide_window();

// Ends the event loop: the application quits.
void quit_application();

// Dispatches a DOM CustomEvent named `name` on the page's window with `json_detail` (JSON text)
// as its detail.
void send_page_event(std::string_view name, std::string_view json_detail);

// Runs `task` on the main thread (soon, from the event loop). Any thread.
void post_to_main(std::function<void()> task);

// Runs `task` on the main thread every `interval_ms` milliseconds from now on. Main thread.
void repeat_on_main(unsigned interval_ms, std::function<void()> task);

}  // namespace korvane::platform
