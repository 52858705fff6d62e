#include "shell/application.hpp"

#include "commands/app_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/desktop_languages.hpp"
#include "shell/download_name.hpp"
#include "shell/downloads.hpp"
#include "shell/page_events.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace tarnwick::shell {

namespace {

std::string folder_under(const char* base, const std::string& identifier) {
  char* path = g_build_filename(base, identifier.c_str(), nullptr);
  std::string folder = path;
  g_free(path);
  return folder;
}

}  // namespace

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::string app_name;
  std::string version;
  // Set while a close the user asked for waits for the page to let go.
  guint close_deadline = 0;
};

namespace {

bool may_show(std::string_view uri) {
#ifdef TARNWICK_TEST_SHOWS_LOOPBACK_PAGES
  // Only a test executable is built with this: a page of a web server on this machine may be
  // shown, so a test can see what the bridge answers a page from another address.
  if (uri.starts_with("http://127.0.0.1:")) return true;
#endif
  return is_own_origin(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Our page opens no windows, and nothing but our own origin may be shown in the view or any
  // of its frames: whatever the view shows can call the backend.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_own_blob(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (!uri || !may_show(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// How long a page that hangs may keep the window open after the user closed it.
constexpr guint kCloseGraceMs = 5000;

void on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->window) gtk_widget_destroy(window->window);
}

gboolean on_close_overdue(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->close_deadline = 0;
  on_view_close(window->view, window);
  return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Asked again while the page still answers the first: the user means it.
  if (window->close_deadline != 0) return FALSE;
  // The page writes what it still holds (the send history) as it is left, so it must be left
  // as a page is, not torn down with the window: the view closes and tells us by "close".
  window->close_deadline = g_timeout_add(kCloseGraceMs, on_close_overdue, window);
  webkit_web_view_try_close(window->view);
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->window = nullptr;
  if (window->close_deadline != 0) g_source_remove(window->close_deadline);
  window->close_deadline = 0;
  gtk_main_quit();
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The program has one window: an automation session drives the existing view.
  return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* window = static_cast<Window*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, window->app_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(window->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

GdkPixbuf* icon_pixbuf(const config::Icon& icon) {
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

Application::~Application() {
  if (events_) events_->detach();
}

void Application::run() {
  gtk_main();
}

std::expected<void, std::string> Builder::manage(AppState& state) {
  if (state_) return std::unexpected(std::string("state is already managed"));
  state_ = &state;
  return {};
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(
    config::AppContext context) {
  if (!state_) return std::unexpected(std::string("no application state is managed"));
  if (!handler_) return std::unexpected(std::string("no command handler is installed"));
  if (context.windows.size() != 1 || !context.assets)
    return std::unexpected(std::string("the context must describe exactly one window"));
  const config::WindowConfig& spec = context.windows.front();

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("failed to initialize GTK: cannot open display{}{}",
                                       display ? " " : "", display ? display : ""));
  }
  g_set_application_name(context.identity.product_name.c_str());

  std::unique_ptr<Application> app(new Application());

  auto window = std::make_unique<Window>();
  window->app_name = context.identity.product_name;
  window->version = context.identity.version;

  // The page's local storage and caches live in the program's own folders, so they persist
  // across runs and a test can move them with XDG_DATA_HOME / XDG_CACHE_HOME / HOME.
  const std::string data_dir = folder_under(g_get_user_data_dir(), context.identity.identifier);
  const std::string cache_dir = folder_under(g_get_user_cache_dir(), context.identity.identifier);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  window->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_asset_scheme(window->context, *context.assets);
  follow_desktop_languages(window->context);

  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(window->context, TRUE);
    g_signal_connect(window->context, "automation-started", G_CALLBACK(on_automation_started),
                     window.get());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", window->context,
                                              "user-content-manager", content,
                                              "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);

  app->events_ = std::make_unique<PageEvents>();
  bool may_set_title = false;
  for (const config::PermissionGrant& grant : context.permissions)
    if (grant.window == spec.label) may_set_title = may_set_title || grant.set_title;
  app->bridge_ = std::make_unique<Bridge>(CommandHost{*state_, *app->events_}, *app->events_,
                                          handler_, may_set_title);
  app->bridge_->install(content);

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  gtk_window_set_title(gtk_window, spec.title.c_str());
  gtk_window_set_default_size(gtk_window, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0)
    gtk_widget_set_size_request(window->window, spec.min_width, spec.min_height);
  gtk_window_set_resizable(gtk_window, spec.resizable);
  gtk_window_set_decorated(gtk_window, spec.decorated);
  GdkPixbuf* icon = icon_pixbuf(context.default_icon);
  gtk_window_set_icon(gtk_window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  app->bridge_->attach(gtk_window, window->view);
  handle_downloads(window->context, gtk_window, automation);

  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroy), window.get());

  const std::string page = fmt::format("{}/{}", kOrigin, spec.page);
  webkit_web_view_load_uri(window->view, page.c_str());
  if (spec.visible) gtk_widget_show_all(window->window);
  app->window_ = std::move(window);
  return app;
}

}  // namespace tarnwick::shell
