// Thread names through pthread_setname_np.
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace korvane::platform {

void set_current_thread_name(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace korvane::platform
