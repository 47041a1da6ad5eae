// The main window on Linux: GTK 3 + WebKitGTK 4.1. Interface files come from the "korvane" URI
// scheme with their Content-Type and content security policy as response headers; the bridge is
// the script message handler "korvane" with replies. GTK main thread only, except post_to_main
// and BridgeReply, which marshal to the main context.
#include "platform/webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/data_dir.hpp"

namespace korvane::platform {

namespace {

constexpr const char* scheme = "korvane";
constexpr const char* start_uri = "korvane://localhost/";

// True for the application's own pages (korvane://localhost/...).
bool own_page(const char* uri) { return uri && g_str_has_prefix(uri, start_uri); }

struct Window {
    const WindowSpec* spec = nullptr;
    AssetLookup assets;
    BridgeHandler bridge;
    WebKitWebView* view = nullptr;
};

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- interface files ----

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such interface file.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Only the one origin korvane://localhost exists.
    if (!own_page(uri)) return finish_not_found(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    if (path == "/") path = "/index.html";
    const WebAsset* asset = window->assets(path);
    if (!asset) {
        if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
            asset = window->assets(decoded);
            g_free(decoded);
        }
    }
    if (!asset) return finish_not_found(request);

    // The bytes are static: the stream borrows them.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // Both headers go in one set, which replaces any earlier content type; the content type is
    // then set again on the response itself, or WebKit treats the page as a download.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string mime(asset->mime);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", window->spec->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- the command bridge ----

// One message awaiting its answer. The WebKit objects are touched only on the main thread; an
// unanswered message is rejected when the last copy of its BridgeReply goes away.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        bool answered = answered_.load();
        post_to_main([reply = reply_, context = context_, answered] {
            if (!answered)
                webkit_script_message_reply_return_error_message(reply, "The command ended without an answer.");
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    // True for the first caller only.
    bool claim() { return !answered_.exchange(true); }

    // Main thread. The answer's text is handed to the page's string as it is, without a copy of
    // our own: a C string would be measured and widened to UTF-16 first, which on a long history's
    // answer costs more than everything else on this side of the bridge.
    void send(Result<std::string>&& answer) {
        if (answer) {
            auto* text = new std::string(std::move(*answer));
            GBytes* bytes = g_bytes_new_with_free_func(
                text->data(), text->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
            JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
        }
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    BridgeReply answer = [pending](Result<std::string> result) {
        if (!pending->claim()) return;
        post_to_main([pending, result = std::move(result)]() mutable { pending->send(std::move(result)); });
    };
    // Only the application's own page may reach the core.
    if (!own_page(webkit_web_view_get_uri(window->view))) {
        answer(fail("The command bridge is only available to the application's own pages."));
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        answer(fail("The command bridge accepts only the JSON text of a command."));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    window->bridge(std::move(message), std::move(answer));
    return TRUE;
}

// The view never leaves the application's own pages and opens no other windows, so no outside
// page ever gets the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (!own_page(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;  // the default handling
}

// ---- automation (WebDriver), only with --automation ----

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) { return static_cast<Window*>(data)->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* window = static_cast<Window*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, window->spec->app_name.c_str());
    guint64 major = 0, minor = 0, micro = 0;
    const char* v = window->spec->version.c_str();
    char* end = nullptr;
    major = g_ascii_strtoull(v, &end, 10);
    if (end && *end == '.') minor = g_ascii_strtoull(end + 1, &end, 10);
    if (end && *end == '.') micro = g_ascii_strtoull(end + 1, &end, 10);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), window);
}

GdkPixbuf* load_icon(const Window& window) {
    if (window.spec->icon_path.empty()) return nullptr;
    const WebAsset* asset = window.assets(window.spec->icon_path);
    if (!asset) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->bytes.data()), asset->bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

void repeat_on_main(unsigned interval_ms, std::function<void()> task) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, interval_ms,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        new std::function<void()>(std::move(task)), delete_task);
}

Result<void> init_toolkit(int& argc, char**& argv) {
    // The program name is the application identifier: window class and desktop entry match.
    g_set_prgname(app_identifier);
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        std::string name = display && *display ? display : "(none)";
        return fail("cannot open the display " + name + ".");
    }
    return ok();
}

void post_to_main(std::function<void()> task) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                               delete_task);
}

namespace {

// The one application and its window; main thread only.
struct Running {
    const WindowSpec* spec = nullptr;
    AppHooks* hooks = nullptr;
    Window* window = nullptr;
    GtkApplication* app = nullptr;
    GtkWidget* top = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::size_t waiting = 0;
    Result<void> outcome = ok();
};
Running* running = nullptr;

void update_attention() {
    if (!running || !running->top) return;
    GtkWindow* top = GTK_WINDOW(running->top);
    std::string title = running->spec->title;
    if (running->waiting > 0) title += " (" + std::to_string(running->waiting) + " waiting)";
    gtk_window_set_title(top, title.c_str());
    gtk_window_set_urgency_hint(top, running->waiting > 0 && !gtk_window_is_active(top));
}

void on_active_changed(GObject*, GParamSpec*, gpointer) { update_attention(); }

CloseAction close_action() {
    if (!running || !running->hooks->on_close) return CloseAction::Quit;
    return running->hooks->on_close();
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    switch (close_action()) {
        case CloseAction::Quit:
            return FALSE;
        case CloseAction::Hide:
            gtk_widget_hide(widget);
            return TRUE;
        case CloseAction::Stay:
            return TRUE;
    }
    return FALSE;
}

// A close request from the page side (an automation session) closes the window as the user would.
void on_view_close(WebKitWebView*, gpointer) {
    if (!running || !running->top) return;
    switch (close_action()) {
        case CloseAction::Quit:
            gtk_widget_destroy(running->top);
            break;
        case CloseAction::Hide:
            gtk_widget_hide(running->top);
            break;
        case CloseAction::Stay:
            break;
    }
}

void on_notification_action(GSimpleAction*, GVariant* parameter, gpointer) {
    if (!running || !running->hooks->notification_action || !parameter) return;
    const char* action = nullptr;
    const char* target = nullptr;
    g_variant_get(parameter, "(&s&s)", &action, &target);
    running->hooks->notification_action(action, target);
}

Result<void> build_window(Running& r) {
    const WindowSpec& spec = *r.spec;
    Window& window = *r.window;
    g_set_application_name(spec.app_name.c_str());

    // Nothing the page does is kept on disk.
    r.context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(r.context, TRUE);
    webkit_web_context_register_uri_scheme(r.context, scheme, serve_asset, &window, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(r.context), scheme);
    if (spec.automation) {
        webkit_web_context_set_automation_allowed(r.context, TRUE);
        g_signal_connect(r.context, "automation-started", G_CALLBACK(on_automation_started), &window);
    }

    r.content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(r.content, "korvane", nullptr))
        return fail("the command bridge could not be registered.");
    g_signal_connect(r.content, "script-message-with-reply-received::korvane", G_CALLBACK(on_bridge_message), &window);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", r.context, "user-content-manager", r.content,
                                     "is-controlled-by-automation", spec.automation ? TRUE : FALSE, nullptr));
    window.view = view;
    GdkRGBA background;
    if (!spec.background.empty() && gdk_rgba_parse(&background, spec.background.c_str()))
        webkit_web_view_set_background_color(view, &background);
    if (spec.dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    GtkWidget* top = gtk_application_window_new(r.app);
    r.top = top;
    gtk_window_set_title(GTK_WINDOW(top), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(top), spec.width, spec.height);
    // NOLINTNEXTLINE(bugprone-invalid-enum-default-initialization): win_gravity is set just below
    GdkGeometry limits{};
    limits.win_gravity = GDK_GRAVITY_NORTH_WEST;  // unused (no GDK_HINT_WIN_GRAVITY), but a valid value
    limits.min_width = spec.min_width;
    limits.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(top), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(top), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(top), TRUE);
    gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_NONE);
    if (GdkPixbuf* icon = load_icon(window)) {
        gtk_window_set_icon(GTK_WINDOW(top), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
    g_signal_connect(top, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(top, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
    g_signal_connect(top, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (running) running->top = nullptr;
                     }),
                     nullptr);

    webkit_web_view_load_uri(view, start_uri);
    gtk_widget_show_all(GTK_WIDGET(view));
    return ok();
}

void on_activate(GApplication*, gpointer) {
    if (!running) return;
    if (!running->window->view) {
        if (auto built = build_window(*running); !built) {
            running->outcome = built;
            g_application_quit(G_APPLICATION(running->app));
            return;
        }
        // Started at login: the window waits until the user opens Korvane.
        if (running->hooks->start_hidden) return;
    }
    present_window();
}

}  // namespace

Result<void> run_application(const WindowSpec& spec, AssetLookup assets, BridgeHandler bridge, AppHooks hooks) {
    Window window{&spec, std::move(assets), std::move(bridge), nullptr};
    Running r;
    r.spec = &spec;
    r.hooks = &hooks;
    r.window = &window;
    r.app = gtk_application_new(app_identifier, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(r.app), nullptr, &error)) {
        std::string cause = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        g_object_unref(r.app);
        return fail("the application could not register: " + cause + ".");
    }
    if (g_application_get_is_remote(G_APPLICATION(r.app))) {
        // Korvane already runs in this session: show its window instead of starting a second one.
        g_application_activate(G_APPLICATION(r.app));
        g_object_unref(r.app);
        return ok();
    }
    if (hooks.start_up) {
        if (auto started = hooks.start_up(); !started) {
            g_object_unref(r.app);
            return started;
        }
    }
    GSimpleAction* action = g_simple_action_new("notification", G_VARIANT_TYPE("(ss)"));
    g_signal_connect(action, "activate", G_CALLBACK(on_notification_action), nullptr);
    g_action_map_add_action(G_ACTION_MAP(r.app), G_ACTION(action));
    g_object_unref(action);
    g_signal_connect(r.app, "activate", G_CALLBACK(on_activate), nullptr);

    running = &r;
    // Our own options were read by the caller; GApplication sees none of them.
    char* args[] = {const_cast<char*>(app_identifier), nullptr};
    g_application_run(G_APPLICATION(r.app), 1, args);
    running = nullptr;

    window.view = nullptr;
    if (r.content) g_object_unref(r.content);
    if (r.context) g_object_unref(r.context);
    g_object_unref(r.app);
    return r.outcome;
}

void set_waiting_count(std::size_t waiting) {
    if (!running) return;
    running->waiting = waiting;
    update_attention();
}

void present_window() {
    if (!running || !running->top) return;
    gtk_widget_show(running->top);
    gtk_window_present(GTK_WINDOW(running->top));
    update_attention();
    if (running->hooks->window_shown) running->hooks->window_shown();
}

void hide_window() {
    if (running && running->top) gtk_widget_hide(running->top);
}

void quit_application() {
    if (running) g_application_quit(G_APPLICATION(running->app));
}

void send_page_event(std::string_view name, std::string_view json_detail) {
    if (!running || !running->window->view) return;
    // The name is one of ours and the detail is JSON text, which is a valid script expression.
    std::string script = "window.dispatchEvent(new CustomEvent(\"" + std::string(name) +
                         "\", {detail: " + std::string(json_detail) + "}));";
    webkit_web_view_evaluate_javascript(running->window->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace korvane::platform
