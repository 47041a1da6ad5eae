// Naming the calling thread, so tools that list threads show what each one does.
#pragma once

namespace korvane::platform {

// Sets the calling thread's name (the system keeps at most 15 bytes). Best effort.
void set_current_thread_name(const char* name);

}  // namespace korvane::platform
