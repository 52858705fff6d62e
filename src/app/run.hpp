#pragma once

namespace tarnwick {

// Start-up: builds the session runtime and AppState, has the application context built, opens
// the window and runs the main loop until the window is closed. Every start-up failure ends the
// process with its message on standard error and exit status 101.
void run();

}  // namespace tarnwick
