// Preloaded into the app by bench/startup.sh: records the wall-clock time (ns since the epoch)
// of the first bridge reply whose JSON text contains $KORVANE_PROBE_MATCH (any reply when
// unset) into the file $KORVANE_PROBE_OUT. Only for measuring; never linked into the product.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {

typedef struct _JSCValue JSCValue;  // NOLINT(bugprone-reserved-identifier): WebKitGTK's own struct tag
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;  // NOLINT(bugprone-reserved-identifier): as above
char* jsc_value_to_string(JSCValue* value);
void g_free(void* memory);

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
    using Real = void (*)(WebKitScriptMessageReply*, JSCValue*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
    static std::atomic<bool> recorded{false};
    if (!recorded.load()) {
        const char* match = std::getenv("KORVANE_PROBE_MATCH");
        char* text = jsc_value_to_string(value);
        bool hit = !match || (text && std::strstr(text, match));
        if (text) g_free(text);
        if (hit && !recorded.exchange(true)) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            if (const char* out = std::getenv("KORVANE_PROBE_OUT")) {
                char line[64];
                int n = std::snprintf(line, sizeof line, "%lld%09ld\n", static_cast<long long>(now.tv_sec),
                                      static_cast<long>(now.tv_nsec));
                int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    (void)!write(fd, line, static_cast<size_t>(n));
                    close(fd);
                }
            }
        }
    }
    real(reply, value);
}

}  // extern "C"
