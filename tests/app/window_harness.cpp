// ivra-window-harness [--show-menu] URL
//
// The app's window alone, without a server: window `main` with its menu
// and rules, opened on URL. The window tests drive fixture pages in it.
// With --show-menu it first writes to standard output what the user sees
// of the menu, one item a line ("{label}\t{shortcut}", "--" between
// sections), then "about:" and the About dialog's program name, version
// and comments, one a line, and "end".
#include <gtk/gtk.h>

#include <iostream>
#include <string>

#include "app/identity.hpp"
#include "app/window.hpp"

namespace {

std::string url;
bool show_menu = false;

GtkWidget* menu_button_of(GtkWindow* window) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_window_get_titlebar(window)));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (GTK_IS_MENU_BUTTON(child->data)) found = GTK_WIDGET(child->data);
  }
  g_list_free(children);
  return found;
}

// The items of the header bar's menu as they are drawn: the label and the
// shortcut text beside it.
void print_menu(GtkWindow* window) {
  GtkWidget* button = menu_button_of(window);
  GtkMenu* menu = button ? gtk_menu_button_get_popup(GTK_MENU_BUTTON(button)) : nullptr;
  if (menu == nullptr) {
    std::cout << "no drop-down menu\n";
    return;
  }
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* entry = items; entry != nullptr; entry = entry->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(entry->data)) {
      std::cout << "--\n";
      continue;
    }
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry->data));
    std::string shortcut;
    if (GTK_IS_ACCEL_LABEL(label)) {
      guint key = 0;
      GdkModifierType modifiers{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
      if (key != 0) {
        gchar* text = gtk_accelerator_get_label(key, modifiers);
        shortcut = text;
        g_free(text);
      }
    }
    std::cout << gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data)) << "\t" << shortcut << "\n";
  }
  g_list_free(items);
}

// Opens the About dialog through the menu's action and writes its texts.
void print_about(GtkApplication* app) {
  g_action_group_activate_action(G_ACTION_GROUP(app), "about", nullptr);
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr; window = window->next) {
    if (!GTK_IS_ABOUT_DIALOG(window->data)) continue;
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(window->data);
    std::cout << "about:\n"
              << gtk_about_dialog_get_program_name(about) << "\n"
              << gtk_about_dialog_get_version(about) << "\n"
              << gtk_about_dialog_get_comments(about) << "\n";
    gtk_widget_destroy(GTK_WIDGET(about));
  }
  g_list_free(windows);
}

void activate(GtkApplication* app, gpointer) {
  ivra::app::open_main_window(app, url);
  if (!show_menu) return;
  print_menu(gtk_application_get_active_window(app));
  print_about(app);
  std::cout << "end" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--show-menu") {
    show_menu = true;
    url = argv[2];
  } else if (argc == 2) {
    url = argv[1];
  } else {
    g_printerr("usage: ivra-window-harness [--show-menu] URL\n");
    return 2;
  }
  GtkApplication* app = gtk_application_new(ivra::app::app_id, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  char* program_only[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, program_only);
  g_object_unref(app);
  return status;
}
