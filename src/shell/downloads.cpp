#include "shell/downloads.hpp"

#include "shell/download_name.hpp"
#include "shell/origin.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnwick::shell {

namespace {

struct DownloadHost {
  GtkWindow* parent;
  bool automation;
};

// Where automated runs save: the folder named by XDG_DOWNLOAD_DIR, else ~/Downloads. The
// environment decides (not user-dirs.dirs), so a test can point it at a folder of its own.
std::filesystem::path automation_folder() {
  const char* named = std::getenv("XDG_DOWNLOAD_DIR");
  if (named && *named) return named;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void set_destination(WebKitDownload* download, const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  char* path = response == GTK_RESPONSE_ACCEPT
                   ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                   : nullptr;
  if (path) {
    // The dialog has asked before replacing a file, so the user's answer stands.
    webkit_download_set_allow_overwrite(download, TRUE);
    set_destination(download, path);
    g_free(path);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(download);
  g_object_unref(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  const auto* host = static_cast<const DownloadHost*>(data);
  const std::string name = download_base_name(suggested ? suggested : "");
  webkit_download_set_allow_overwrite(download, FALSE);

  if (host->automation) {
    const std::filesystem::path folder = automation_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    set_destination(download, free_download_path(folder, name).string());
    return TRUE;
  }

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, host->parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    gtk_file_chooser_set_current_folder(chooser, folder);
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  // Answered later: the download waits until a destination is set or it is cancelled.
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), g_object_ref(download));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

void handle_downloads(WebKitWebContext* context, GtkWindow* parent, bool automation) {
  // Lives as long as the context, which lives as long as the program.
  auto* host = new DownloadHost{parent, automation};
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started), host,
      [](gpointer data, GClosure*) { delete static_cast<DownloadHost*>(data); },
      GConnectFlags{});
}

}  // namespace tarnwick::shell
