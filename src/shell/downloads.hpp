#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tarnwick::shell {

// Saves the page's downloads: through the desktop's save dialog over `parent`, or, under
// automation, without a dialog into the download folder under a name not taken yet.
void handle_downloads(WebKitWebContext* context, GtkWindow* parent, bool automation);

}  // namespace tarnwick::shell
