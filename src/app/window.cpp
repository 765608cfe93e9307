#include "app/window.hpp"

#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/downloads.hpp"
#include "app/folders.hpp"
#include "app/identity.hpp"
#include "app/navigation.hpp"

namespace ivra::app {

namespace {

constexpr std::array<std::uint8_t, 32 * 32 * 4> window_icon = {
#include "app/window_icon.inc"
};

WebKitWebView* web_view_of(gpointer window) {
  return WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(window), "ivra-web-view"));
}

// The navigation rule on the web view: what stays, what goes to the opener.
gboolean on_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the web view's own handling (attachments become downloads)
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  switch (navigation_rule(uri ? uri : "")) {
    case Navigation::load:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::open:
      open_external(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case Navigation::refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// A download's destination: a free name in the Downloads folder, claimed
// before the download writes. When no such place can be had, the web
// view's own choice stands.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const std::string name = download_file_name(uri ? uri : "", suggested ? suggested : "");
  const auto folder = system_places().downloads();
  if (!folder) return FALSE;
  const auto path = claim_download_path(*folder, name);
  if (!path) return FALSE;
  gchar* destination = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (destination == nullptr) return FALSE;
  // The claimed file is our own empty one: the download may replace it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, destination);
  g_free(destination);
  return TRUE;
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

void edit(gpointer window, const char* command) {
  webkit_web_view_execute_editing_command(web_view_of(window), command);
}

void on_close(GSimpleAction*, GVariant*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }
void on_minimize(GSimpleAction*, GVariant*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }
void on_maximize(GSimpleAction*, GVariant*, gpointer window) {
  if (gtk_window_is_maximized(GTK_WINDOW(window))) {
    gtk_window_unmaximize(GTK_WINDOW(window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
  }
}
void on_full_screen(GSimpleAction*, GVariant*, gpointer window) {
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
  if (shown && (gdk_window_get_state(shown) & GDK_WINDOW_STATE_FULLSCREEN)) {
    gtk_window_unfullscreen(GTK_WINDOW(window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
}
void on_undo(GSimpleAction*, GVariant*, gpointer window) { edit(window, WEBKIT_EDITING_COMMAND_UNDO); }
void on_redo(GSimpleAction*, GVariant*, gpointer window) { edit(window, WEBKIT_EDITING_COMMAND_REDO); }
void on_cut(GSimpleAction*, GVariant*, gpointer window) { edit(window, WEBKIT_EDITING_COMMAND_CUT); }
void on_copy(GSimpleAction*, GVariant*, gpointer window) { edit(window, WEBKIT_EDITING_COMMAND_COPY); }
void on_paste(GSimpleAction*, GVariant*, gpointer window) { edit(window, WEBKIT_EDITING_COMMAND_PASTE); }
void on_select_all(GSimpleAction*, GVariant*, gpointer window) { edit(window, WEBKIT_EDITING_COMMAND_SELECT_ALL); }

GdkPixbuf* icon_pixbuf() {
  return gdk_pixbuf_new_from_data(window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
}

void on_about(GSimpleAction*, GVariant*, gpointer app) {
  GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(app));
  const std::string name(product_name);
  const std::string version(app_version);
  const std::string comments(description);
  GdkPixbuf* logo = icon_pixbuf();
  gtk_show_about_dialog(parent, "program-name", name.c_str(), "version", version.c_str(), "comments",
                        comments.c_str(), "logo", logo, "title", ("About " + name).c_str(), nullptr);
  g_object_unref(logo);
}

void on_quit(GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }

// One item of the menu: its label, the action it runs and its shortcuts
// (the first is the one the menu shows beside the label).
struct MenuItem {
  std::string label;
  const char* action;
  std::vector<const char*> accels;
};

// The menu, section by section: the app's own items, the web view's
// editing, the window, leaving. The editing shortcuts are accelerators of
// the app, so they show in the menu; they act on the web view, which
// leaves undo and redo keys to the app that embeds it.
const std::vector<std::vector<MenuItem>>& menu_sections() {
  static const std::vector<std::vector<MenuItem>> sections = {
      {{"About " + std::string(product_name), "app.about", {}}},
      {{"Undo", "win.undo", {"<Control>z"}}, {"Redo", "win.redo", {"<Shift><Control>z", "<Control>y"}}},
      {{"Cut", "win.cut", {"<Control>x"}},
       {"Copy", "win.copy", {"<Control>c"}},
       {"Paste", "win.paste", {"<Control>v"}},
       {"Select All", "win.select-all", {"<Control>a"}}},
      {{"Full Screen", "win.full-screen", {"F11"}},
       {"Minimize", "win.minimize", {}},
       {"Maximize", "win.maximize", {}}},
      {{"Close Window", "win.close", {"<Control>w"}}, {"Quit", "app.quit", {"<Control>q"}}},
  };
  return sections;
}

GMenuModel* app_menu() {
  GMenu* menu = g_menu_new();
  for (const auto& items : menu_sections()) {
    GMenu* section = g_menu_new();
    for (const MenuItem& item : items) g_menu_append(section, item.label.c_str(), item.action);
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
  }
  return G_MENU_MODEL(menu);
}

void add_actions(GtkApplication* app, GtkWidget* window) {
  static const GActionEntry app_actions[] = {
      {"about", on_about, nullptr, nullptr, nullptr, {}},
      {"quit", on_quit, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), app_actions, G_N_ELEMENTS(app_actions), app);
  static const GActionEntry window_actions[] = {
      {"close", on_close, nullptr, nullptr, nullptr, {}},
      {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
      {"maximize", on_maximize, nullptr, nullptr, nullptr, {}},
      {"full-screen", on_full_screen, nullptr, nullptr, nullptr, {}},
      {"undo", on_undo, nullptr, nullptr, nullptr, {}},
      {"redo", on_redo, nullptr, nullptr, nullptr, {}},
      {"cut", on_cut, nullptr, nullptr, nullptr, {}},
      {"copy", on_copy, nullptr, nullptr, nullptr, {}},
      {"paste", on_paste, nullptr, nullptr, nullptr, {}},
      {"select-all", on_select_all, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(window), window_actions, G_N_ELEMENTS(window_actions), window);
  for (const auto& items : menu_sections()) {
    for (const MenuItem& item : items) {
      if (item.accels.empty()) continue;
      std::vector<const gchar*> accels(item.accels.begin(), item.accels.end());
      accels.push_back(nullptr);
      gtk_application_set_accels_for_action(app, item.action, accels.data());
    }
  }
}

}  // namespace

void open_external(const std::string& url) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  // Not reaped here: without G_SPAWN_DO_NOT_REAP_CHILD, GLib leaves the
  // opener to the system and keeps no child of ours behind.
  (void)g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

void open_main_window(GtkApplication* app, const std::string& url) {
  // The window class comes from these when the window is made. GTK, once
  // started, has the class as the program name with a capital first
  // letter; the desktop id keeps its own case.
  g_set_prgname(app_id);
  gdk_set_program_class(app_id);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), window_title);
  gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);

  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), window_title);
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  GtkWidget* menu_button = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(menu_button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(menu_button, "Menu");
  GMenuModel* menu = app_menu();
  // A drop-down menu rather than a popover: GTK 3's popovers leave the
  // shortcuts out.
  gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menu_button), FALSE);
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu_button), menu);
  // The button sits at the window's right end: the menu opens leftwards,
  // inside the window.
  gtk_widget_set_halign(GTK_WIDGET(gtk_menu_button_get_popup(GTK_MENU_BUTTON(menu_button))), GTK_ALIGN_END);
  g_object_unref(menu);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menu_button);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);

  GtkWidget* view = webkit_web_view_new();
  // The smallest the page gets: the window cannot be made smaller.
  gtk_widget_set_size_request(view, window_min_width, window_min_height);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_navigation), nullptr);
  g_signal_connect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), "download-started", G_CALLBACK(on_download),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_object_set_data(G_OBJECT(window), "ivra-web-view", view);

  add_actions(app, window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
}

}  // namespace ivra::app
