// A small GTK form for the desktop GUI tests: labelled entries, one with an accessible id, a
// password entry and a disabled entry. Each change of the "Name" entry is written to the file
// named by GUI_PROBE_OUT, so a test can check what the application itself holds.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void write_name(GtkEditable* editable, gpointer) {
  const char* path = std::getenv("GUI_PROBE_OUT");
  if (!path) return;
  const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
  const std::string tmp = std::string(path) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
  }
}

GtkWidget* labelled_entry(GtkWidget* box, const char* label_text, const char* id) {
  GtkWidget* label = gtk_label_new(label_text);
  GtkWidget* entry = gtk_entry_new();
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  AtkObject* accessible = gtk_widget_get_accessible(entry);
  atk_object_set_name(accessible, label_text);
  if (id) atk_object_set_accessible_id(accessible, id);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  return entry;
}

void activate(GtkApplication* app, gpointer) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Probe Form");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 260);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* name = labelled_entry(box, "Name", "name-field");
  g_signal_connect(name, "changed", G_CALLBACK(write_name), nullptr);
  labelled_entry(box, "Email", nullptr);
  GtkWidget* secret = labelled_entry(box, "Secret", nullptr);
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  GtkWidget* locked = labelled_entry(box, "Locked", nullptr);
  gtk_widget_set_sensitive(locked, FALSE);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("org.nuvra.guiprobe", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
