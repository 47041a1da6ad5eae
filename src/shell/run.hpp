// The process entry's one call: builds the shell, runs start-up and the window's event loop.
#pragma once

namespace korvane {

// Returns the process exit status: 0 after a normal quit; non-zero after a fatal stop, whose
// message is the one line written to standard error. `--automation` is the one flag: it lets a
// WebDriver session (WebKitWebDriver) drive the window.
int run(int argc, char** argv);

}  // namespace korvane
