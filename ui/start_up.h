#pragma once

namespace gui {

class Window;

// The start-up sequence: window, privilege check, discovery, then the window's
// event loop. Returns the process exit status.
int entry_point();

// The privilege check and the discovery of the module. On a refusal the window
// is hidden, a box says why, and false is returned once it is closed.
bool passes_start_up_checks(Window& window);

} // namespace gui
