// Start-up: the static context is built on a thread with an 8 MiB stack; the toolkit starts; the
// start-up hook opens the store before any window exists (a bad database never shows a window)
// and registers the managed state; then the window runs until the user quits. Main thread.
#include "shell/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "platform/data_dir.hpp"
#include "platform/notifications.hpp"
#include "platform/webview.hpp"
#include "shell/assets.hpp"
#include "shell/attention.hpp"
#include "shell/content_policy.hpp"
#include "shell/dispatch.hpp"
#include "shell/endpoint_file.hpp"
#include "shell/live_commands.hpp"

namespace korvane {

namespace {

// What the shell is built from: the window's configuration and the embedded interface files.
struct StaticContext {
    platform::WindowSpec window;
    std::unordered_map<std::string_view, const platform::WebAsset*> assets;
};

Result<StaticContext> build_context(bool automation) {
    StaticContext context;
    context.window.title = "Korvane";
    context.window.width = 1280;
    context.window.height = 860;
    context.window.min_width = 900;
    context.window.min_height = 650;
    context.window.app_name = "Korvane";
    context.window.version = "0.2.0";
    context.window.content_security_policy = shell::content_security_policy();
    // The interface declares a dark colour scheme; the frame and the first paint match it.
    context.window.background = "#0b1219";
    context.window.dark = true;
    context.window.automation = automation;
    for (const auto& asset : shell::embedded_assets())
        if (!asset.path.empty()) context.assets.emplace(asset.path, &asset);
    if (!context.assets.count("/index.html")) return fail("the embedded interface has no index.html.");
    if (context.assets.count("/app-icon.png")) context.window.icon_path = "/app-icon.png";
    return context;
}

struct ContextJob {
    bool automation = false;
    std::optional<Result<StaticContext>> result;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    job->result.emplace(build_context(job->automation));
    return nullptr;
}

// Builds the static context on a thread with an 8 MiB stack and joins it.
// Exits the process (status 101) when the thread cannot be created.
Result<StaticContext> build_context_on_large_stack(bool automation) {
    ContextJob job{automation, std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    bool created = pthread_attr_init(&attr) == 0;
    if (created) {
        created = pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                  pthread_create(&thread, &attr, build_context_thread, &job) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!created) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);  // NOLINT(concurrency-mt-unsafe): start-up, before any thread of ours runs
    }
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

struct ManagedState {
    explicit ManagedState(boost::asio::io_context& io) : live(io) {}
    shell::AppState app;
    shell::LiveState live;
    shell::RemoteTestState remote_test;
};

// The start-up hook: data directory, store, expiry of stale grants, managed state.
// The desktop's preferences are read here too, the agents' endpoint file is written, and the
// permission service starts when the user asked for it at launch.
Result<std::unique_ptr<ManagedState>> start_up(shell::Runtime& runtime) {
    KORVANE_ASSIGN(auto dir, platform::local_data_dir());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("The local data directory " + dir.string() + " could not be created: " + ec.message() + ".");
    KORVANE_ASSIGN(auto store, Store::open(dir / "protection.db"));
    // Requests never outlive a restart.
    if (!broker::expire_all_permissions(store)) return fail("Local storage operation failed.");
    auto state = std::make_unique<ManagedState>(runtime.io());
    state->app.store = std::make_shared<Guarded<Store>>(std::move(store));

    auto& desktop = state->live.desktop;
    desktop.preferences_file = dir / "preferences.json";
    if (auto loaded = shell::load_preferences(desktop.preferences_file))
        desktop.preferences = *loaded;
    else
        std::fprintf(stderr, "Korvane: %s The defaults apply.\n", loaded.error().c_str());
    desktop.service_changed = [](const std::optional<std::string>& endpoint) {
        if (auto written = shell::publish_endpoint(endpoint); !written)
            std::fprintf(stderr, "Korvane: the agents' endpoint file was not updated: %s\n", written.error().c_str());
    };
    // Agents learn at once that the app runs with the service off, until it starts.
    desktop.service_changed(std::nullopt);
    if (desktop.preferences.start_service_at_launch) {
        if (auto started = shell::start_integration_service(state->app, state->live); !started)
            std::fprintf(stderr, "Korvane: the permission service did not start: %s\n", started.error().c_str());
    }
    return state;
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == flag) return true;
    return false;
}

}  // namespace

int run(int argc, char** argv) {
    const bool automation = has_flag(argc, argv, "--automation");

    auto context = build_context_on_large_stack(automation);
    if (!context) {
        std::fprintf(stderr, "Korvane could not build its static context: %s\n", context.error().c_str());
        return 101;
    }

    if (auto started = platform::init_toolkit(argc, argv); !started) {
        std::fprintf(stderr, "Korvane could not start: %s\n", started.error().c_str());
        return 1;
    }

    // The runtime outlives the managed state: the integration service runs on its io_context.
    shell::Runtime runtime;
    std::unique_ptr<ManagedState> state;
    std::optional<shell::CommandContext> commands;
    std::unique_ptr<shell::Attention> attention;

    platform::AppHooks hooks;
    hooks.start_hidden = has_flag(argc, argv, "--background");
    // Only the one running instance opens the store: a second launch just shows its window.
    hooks.start_up = [&]() -> Result<void> {
        KORVANE_ASSIGN(state, start_up(runtime));
        commands.emplace(
            shell::CommandContext{state->app, state->live, state->remote_test, runtime,
                                  [](std::function<void()> task) { platform::post_to_main(std::move(task)); }});
        auto& desktop = state->live.desktop;
        attention = std::make_unique<shell::Attention>(
            state->app, state->live,
            shell::AttentionSink{
                [](const std::string& id, const platform::Notification& n) { platform::send_notification(id, n); },
                [](const std::string& id) { platform::withdraw_notification(id); },
                [&desktop](std::size_t waiting, const std::optional<std::string>& first) {
                    desktop.waiting = waiting;
                    desktop.first_waiting = first;
                    platform::set_waiting_count(waiting);
                    platform::send_page_event("korvane:waiting", shell::waiting_json(waiting, first));
                },
                [](const std::string& request_id) {
                    platform::present_window();
                    platform::send_page_event("korvane:show-request", shell::request_id_json(request_id));
                }});
        desktop.preferences_changed = [&] { attention->refresh(now_ms()); };
        desktop.close_window = [](bool keep_running) {
            if (keep_running)
                platform::hide_window();
            else
                platform::quit_application();
        };
        platform::repeat_on_main(1000, [&] { attention->refresh(now_ms()); });
        return ok();
    };
    // Closing the window while the service runs or a request waits never drops protection
    // silently: the page asks once, and the answer is remembered.
    hooks.on_close = [&]() -> platform::CloseAction {
        if (!state) return platform::CloseAction::Quit;
        auto& desktop = state->live.desktop;
        if (!state->live.broker.status().running && desktop.waiting == 0) return platform::CloseAction::Quit;
        if (desktop.preferences.close_to_background)
            return *desktop.preferences.close_to_background ? platform::CloseAction::Hide : platform::CloseAction::Quit;
        platform::present_window();
        platform::send_page_event("korvane:close-requested", "{}");
        return platform::CloseAction::Stay;
    };
    hooks.notification_action = [&](const std::string& action, const std::string& target) {
        if (attention) attention->act(action, target, now_ms());
    };

    const auto& assets = context->assets;
    auto shown = platform::run_application(
        context->window,
        [&assets](std::string_view path) -> const platform::WebAsset* {
            auto it = assets.find(path);
            return it == assets.end() ? nullptr : it->second;
        },
        [&commands](const std::string& message, platform::BridgeReply reply) {
            if (!commands) return reply(fail("The application is still starting."));
            shell::dispatch(*commands, message,
                            [reply = std::move(reply)](shell::Answer answer) { reply(std::move(answer)); });
        },
        hooks);
    // No command runs any more once the runtime has stopped; then the state may go.
    runtime.stop();
    attention.reset();
    if (!shown) {
        std::fprintf(stderr, "Korvane could not start: %s\n", shown.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace korvane
