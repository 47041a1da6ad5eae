// The folder chooser on Linux: GTK's native file chooser in folder mode, modal over the main
// window. It answers through its "response" signal, so the event loop keeps running meanwhile.
#include "platform/folder_chooser.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace korvane::platform {

namespace {

// State of the one open chooser: allocated in choose_folder, handed to the "response" handler as
// its data, and deleted by on_response.
struct Pending {
    GtkFileChooserNative* chooser = nullptr;
    FolderChosen done;
};

// At most one chooser at a time (main thread only).
Pending* open_chooser = nullptr;

// The first visible normal toplevel becomes the dialog's parent; with none, the dialog opens
// without a parent.
GtkWindow* main_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
            found = window;
            break;
        }
    }
    // Only the list is freed; the windows in it are not referenced by gtk_window_list_toplevels.
    g_list_free(toplevels);
    return found;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Reclaims ownership, so the Pending is deleted when this handler returns.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    // Cleared before `done` runs, so the callback may open another chooser.
    open_chooser = nullptr;
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A null filename means the chosen folder has no local path; with ACCEPT this becomes the
        // failure below.
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::string(path);
            g_free(path);
        }
    }
    // `done` is moved out and the chooser released before calling it, so nothing of this chooser
    // is touched afterwards.
    auto done = std::move(pending->done);
    g_object_unref(pending->chooser);
    if (response == GTK_RESPONSE_ACCEPT && !chosen)
        return done(fail("The chosen folder is not on this computer's file system."));
    done(std::move(chosen));
}

}  // namespace

void choose_folder(const std::string& title, FolderChosen done) {
    // A second request fails at once through its own callback and leaves the open chooser
    // untouched.
    if (open_chooser) return done(fail("A folder chooser is already open."));
    auto pending = std::make_unique<Pending>();
    pending->chooser = gtk_file_chooser_native_new(title.c_str(), main_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(pending->chooser), TRUE);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(pending->chooser), TRUE);
    pending->done = std::move(done);
    open_chooser = pending.get();
    g_signal_connect(pending->chooser, "response", G_CALLBACK(on_response), pending.get());
    // Ownership passes to the signal's data only after the handler is connected; on_response frees
    // it.
    auto* dialog = GTK_NATIVE_DIALOG(pending.release()->chooser);
    gtk_native_dialog_show(dialog);
}

}  // namespace korvane::platform
