// ivra-window-harness URL
//
// The app's window alone, without a server: window `main` with its menu
// and rules, opened on URL. The window tests drive fixture pages in it.
#include <gtk/gtk.h>

#include <string>

#include "app/identity.hpp"
#include "app/window.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: ivra-window-harness URL\n");
    return 2;
  }
  static std::string url = argv[1];
  GtkApplication* app = gtk_application_new(ivra::app::app_id, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer) { ivra::app::open_main_window(a, url); }),
                   nullptr);
  char* program_only[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, program_only);
  g_object_unref(app);
  return status;
}
