// A window with one text entry, for tests that type or paste into another application.
// Prints "focused" once the entry has the keyboard focus and "text:<entry text>" after every
// change; runs until killed. With "--slow-paste MS" it stalls MS milliseconds before taking a
// Ctrl+V, like a busy program that fetches the clipboard late.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void changed(GtkEditable* editable, gpointer) {
    std::printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
    static bool announced = false;
    if (!announced) {
        announced = true;
        std::puts("focused");
        std::fflush(stdout);
    }
    return FALSE;
}

int slow_paste_ms = 0;

gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer) {
    if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V))
        g_usleep(gulong(slow_paste_ms) * 1000);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(nullptr, nullptr);
    if (argc == 3 && std::strcmp(argv[1], "--slow-paste") == 0) slow_paste_ms = std::atoi(argv[2]);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(changed), nullptr);
    g_signal_connect(entry, "focus-in-event", G_CALLBACK(focused), nullptr);
    if (slow_paste_ms > 0) g_signal_connect(entry, "key-press-event", G_CALLBACK(key_pressed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
