// A window with one text entry, for tests that type or paste into another application.
// Prints "focused" once the entry has the keyboard focus and "text:<entry text>" after every
// change; also "key:<key> state:<modifier mask>" for each key press, "paste" when the entry
// pastes, and "focus-out"/"focus-in" after the first focus, so that a test can tell where input
// went. Runs until killed. With "--stall MS" it stalls MS milliseconds at the first key press,
// like a busy program that reads its input late (key mapping and clipboard included).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void changed(GtkEditable* editable, gpointer) {
    std::printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

bool announced = false;

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
    say(announced ? "focus-in" : "focused");
    announced = true;
    return FALSE;
}

gboolean unfocused(GtkWidget*, GdkEvent*, gpointer) {
    say("focus-out");
    return FALSE;
}

void pasting(GtkEntry*, gpointer) { say("paste"); }

int stall_ms = 0;

gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer) {
    const gchar* name = gdk_keyval_name(event->keyval);
    std::printf("key:%s state:%#x\n", name ? name : "?", event->state);
    std::fflush(stdout);
    g_usleep(gulong(stall_ms) * 1000);
    stall_ms = 0;
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(nullptr, nullptr);
    if (argc == 3 && std::strcmp(argv[1], "--stall") == 0) stall_ms = std::atoi(argv[2]);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(changed), nullptr);
    g_signal_connect(entry, "focus-in-event", G_CALLBACK(focused), nullptr);
    g_signal_connect(entry, "focus-out-event", G_CALLBACK(unfocused), nullptr);
    g_signal_connect(entry, "paste-clipboard", G_CALLBACK(pasting), nullptr);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(key_pressed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
