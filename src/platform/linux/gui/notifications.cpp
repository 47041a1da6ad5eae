// Desktop notifications on Linux: GLib's GNotification on the running GApplication, which speaks
// org.freedesktop.Notifications (or GNOME's org.gtk.Notifications). Buttons and the default
// action activate the application's "notification" action with (action, target).
// Main thread, while run_application runs.
#include "platform/notifications.hpp"

#include <gio/gio.h>

#include <optional>

namespace korvane::platform {

namespace {

// Whether the service in use reads the body as markup: GLib hands the body to the freedesktop
// service as it is, and such a service that advertises "body-markup" would interpret tags and
// entities in an agent's name or path. GNOME's own notification interface takes plain text.
// Asked once per process.
bool body_is_markup() {
    static std::optional<bool> known;
    if (known) return *known;
    known = false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* owner =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.gtk.Notifications"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean gtk_service = FALSE;
    if (owner) {
        g_variant_get(owner, "(b)", &gtk_service);
        g_variant_unref(owner);
    }
    if (!gtk_service) {
        GVariant* caps = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (caps) {
            GVariantIter* iter = nullptr;
            const char* cap = nullptr;
            g_variant_get(caps, "(as)", &iter);
            while (g_variant_iter_next(iter, "&s", &cap))
                if (g_strcmp0(cap, "body-markup") == 0) known = true;
            g_variant_iter_free(iter);
            g_variant_unref(caps);
        } else {
            // No answer yet (the service may start on demand): assume markup, the safe side.
            known.reset();
            g_object_unref(bus);
            return true;
        }
    }
    g_object_unref(bus);
    return *known;
}

GVariant* target_of(const std::string& action, const std::string& target) {
    return g_variant_new("(ss)", action.c_str(), target.c_str());
}

}  // namespace

void send_notification(const std::string& id, const Notification& notification) {
    GApplication* app = g_application_get_default();
    if (!app) return;
    GNotification* n = g_notification_new(notification.title.c_str());
    if (body_is_markup()) {
        char* escaped = g_markup_escape_text(notification.body.c_str(), static_cast<gssize>(notification.body.size()));
        g_notification_set_body(n, escaped);
        g_free(escaped);
    } else {
        g_notification_set_body(n, notification.body.c_str());
    }
    g_notification_set_priority(n, notification.urgent ? G_NOTIFICATION_PRIORITY_URGENT : G_NOTIFICATION_PRIORITY_HIGH);
    for (const auto& button : notification.buttons)
        g_notification_add_button_with_target_value(n, button.label.c_str(), "app.notification",
                                                    target_of(button.action, button.target));
    if (!notification.default_action.empty())
        g_notification_set_default_action_and_target_value(
            n, "app.notification", target_of(notification.default_action, notification.default_target));
    g_application_send_notification(app, id.c_str(), n);
    g_object_unref(n);
}

void withdraw_notification(const std::string& id) {
    if (GApplication* app = g_application_get_default()) g_application_withdraw_notification(app, id.c_str());
}

}  // namespace korvane::platform
