// A small GTK window for the work bar's driver tests, placed at a known spot: a labelled entry,
// a button, a list with two selectable rows, a scrolled pane and a plain canvas. What reaches
// it is appended to the file named by FIXTURE_LOG, one line each ("entry <text>", "clicked",
// "selected <row>", "scrolled <value>", "press x y", "motion x y", "release x y", "key <name>").
// SIGUSR1 moves the window to 300,200 ("moved"); SIGUSR2 closes it, which ends the program.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The file is opened for appending and closed again for each line, so a test polling it sees a
// line as soon as the handler has returned. With FIXTURE_LOG unset, or a file that cannot be
// opened, the line is dropped and the window works on.
void log_line(const std::string& line) {
  const char* path = std::getenv("FIXTURE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// One handler serves the three canvas signals and tells them apart by event type; whatever is
// neither a press nor a release counts as motion.
gboolean on_canvas(GtkWidget*, GdkEvent* event, gpointer) {
  const char* kind = event->type == GDK_BUTTON_PRESS     ? "press"
                     : event->type == GDK_BUTTON_RELEASE ? "release"
                                                         : "motion";
  double x = 0, y = 0;
  // The point is relative to the canvas, not to the window or screen, and the casts below cut
  // fractions off (59.7 is logged as 59). That is why the pointer test compares the distance from
  // press to release instead of absolute positions.
  gdk_event_get_coords(event, &x, &y);
  // The type is tested first because GdkEvent is a union and `motion` is valid only for motion
  // events. Moves without button 1 held are left out, so a logged motion belongs to a drag.
  if (event->type == GDK_MOTION_NOTIFY && !(event->motion.state & GDK_BUTTON1_MASK)) return FALSE;
  log_line(std::string(kind) + " " + std::to_string(static_cast<int>(x)) + " " +
           std::to_string(static_cast<int>(y)));
  return TRUE;
}

void activate(GtkApplication* app, gpointer) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Work Bar Fixture");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 360);
  gtk_window_move(GTK_WINDOW(window), 40, 60);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);

  GtkWidget* entry = gtk_entry_new();
  AtkObject* a = gtk_widget_get_accessible(entry);
  atk_object_set_name(a, "Name");
  // The driver tests find the entry by this id, as "uia:50004:0:name-field"; the button has no id
  // set and is found by its label, as "Press_Me".
  atk_object_set_accessible_id(a, "name-field");
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     log_line(std::string("entry ") + gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer) { log_line("enter"); }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

  GtkWidget* button = gtk_button_new_with_label("Press Me");
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { log_line("clicked"); }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);

  GtkWidget* list = gtk_list_box_new();
  for (const char* name : {"Alpha", "Beta"}) {
    GtkWidget* label = gtk_label_new(name);
    // Position -1 appends, so Alpha is row 0 and Beta row 1: selecting Beta logs "selected 1".
    gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
  }
  g_signal_connect(list, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer) {
                     // The signal also fires with a null row when the selection is cleared.
                     if (row) log_line("selected " + std::to_string(gtk_list_box_row_get_index(row)));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  // The pane is kept lower than its text, since without overflow there would be nothing to scroll.
  gtk_widget_set_size_request(scrolled, -1, 60);
  GtkWidget* tall = gtk_label_new("line\nline\nline\nline\nline\nline\nline\nline\nline\nline\nline\nline");
  gtk_container_add(GTK_CONTAINER(scrolled), tall);
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  g_signal_connect(adj, "value-changed", G_CALLBACK(+[](GtkAdjustment* adj, gpointer) {
                     log_line("scrolled " + std::to_string(static_cast<int>(gtk_adjustment_get_value(adj))));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), scrolled, FALSE, FALSE, 0);

  GtkWidget* canvas = gtk_drawing_area_new();
  gtk_widget_set_size_request(canvas, 400, 120);
  // A drawing area does not receive button events unless they are asked for.
  gtk_widget_add_events(canvas, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_BUTTON1_MOTION_MASK);
  for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event"})
    g_signal_connect(canvas, signal, G_CALLBACK(on_canvas), nullptr);
  // Packed at the end and expanding, the canvas takes the spare height, so a point 40 above the
  // window's bottom edge lands on it.
  gtk_box_pack_end(GTK_BOX(box), canvas, TRUE, TRUE, 0);

  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer) -> gboolean {
                     log_line(std::string("key ") + gdk_keyval_name(e->keyval) +
                              ((e->state & GDK_CONTROL_MASK) ? " ctrl" : ""));
                     // FALSE lets the key travel on to the focused widget; TRUE would keep typed
                     // text out of the entry.
                     return FALSE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), box);
  // GLib runs these callbacks from the main loop, not inside the signal handler, so they may call
  // GTK and write the log.
  g_unix_signal_add(SIGUSR1, +[](gpointer w) -> gboolean {
    gtk_window_move(GTK_WINDOW(w), 300, 200);
    log_line("moved");
    // The source stays installed, so a later SIGUSR1 is handled too.
    return G_SOURCE_CONTINUE;
  }, window);
  g_unix_signal_add(SIGUSR2, +[](gpointer w) -> gboolean {
    gtk_window_close(GTK_WINDOW(w));
    return G_SOURCE_REMOVE;
  }, window);
  gtk_widget_show_all(window);
  // Logged last, once the handlers are connected; the tests wait for it before they look for the
  // window.
  log_line("ready");
}

}  // namespace

int main(int argc, char** argv) {
  // Non-unique, so each process opens its own window instead of passing the activation to one
  // already running.
  GtkApplication* app = gtk_application_new("org.nuvra.workbarfixture", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
