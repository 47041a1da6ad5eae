// Start-up floor for bench/startup.sh: a bare WebKitGTK window with the same web context set-up
// as the shell (ephemeral data, sandbox, own scheme with content type and CSP headers, a script
// message handler with reply) loading an empty page whose one script makes one bridge call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

// The page pulls its one script from the same scheme as an external module, so the policy's
// script-src 'self' admits it without allowing inline script.
const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title>"
    "<script type=\"module\" src=\"/bare.js\"></script></head><body></body></html>";
// The handler name used here must match the name registered in main and the signal detail
// connected there, or the message is never delivered.
const char* kScript = "window.webkit.messageHandlers.korvane.postMessage(JSON.stringify({cmd:'ping',args:{}}));";
const char* kPolicy = "default-src 'self'; script-src 'self'; object-src 'none'";

// Every request to the scheme lands here: only the path "/bare.js" gets the script as
// text/javascript, and any other path, including a null one, gets the page as text/html.
void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    bool script = path && std::strcmp(path, "/bare.js") == 0;
    const char* body = script ? kScript : kPage;
    const char* mime = script ? "text/javascript" : "text/html";
    // No destroy function is passed, so the stream reads the body in place; the string literals
    // live for the whole program, which makes that hold.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(body)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, mime);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Every message gets the JavaScript string "null" back whatever it carried, so only the bridge
// round trip itself is exercised; returning TRUE marks the message as handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("bare_window: cannot open the display\n", stderr);
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "korvane", serve, nullptr, nullptr);
    // Registering the scheme as secure lets pages served from it count as a secure context, as in
    // the shell.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "korvane");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "korvane", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::korvane", G_CALLBACK(on_message), nullptr);
    // The context and content manager are passed as properties at construction, because a web view
    // takes both only when it is built.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Closing the window ends gtk_main, so main returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "korvane://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
