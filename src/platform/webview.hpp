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

// Shows the main window at korvane://localhost/ and runs the event loop until it is closed.
// The bridge is the script message handler "korvane" whose postMessage returns a Promise.
Result<void> run_main_window(const WindowSpec& spec, AssetLookup assets, BridgeHandler bridge);

// Runs `task` on the main thread (soon, from the event loop). Any thread.
void post_to_main(std::function<void()> task);

}  // namespace korvane::platform
