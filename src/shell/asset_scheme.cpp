/*
 * Answers requests of the tarnwick scheme from the asset table: each request is checked for the
 * localhost host, looked up with find_asset, decompressed with decode_asset and returned as a 200
 * response with the entry's content type. A request that fails any step is finished with a
 * not-found error instead. The table is handed to WebKit with no destroy function, so it must
 * outlive the web context.
 */
#include "shell/asset_scheme.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tarnwick::shell {

namespace {

void fail(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& table = *static_cast<const AssetTable*>(data);
  // Only the one host is ours; tarnwick://elsewhere/ names nothing.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // A URI that does not parse and one without a host both compare unequal here, so either is
  // refused as an unknown host.
  const bool own_host = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  if (uri) g_uri_unref(uri);
  if (!own_host) return fail(request, "unknown host");

  const Asset* asset = find_asset(table, webkit_uri_scheme_request_get_path(request));
  if (!asset) return fail(request, "no page shell in the asset table");
  auto body = decode_asset(*asset);
  if (!body) return fail(request, body.error());

  // The decoded body moves to the heap and the GBytes takes ownership: its free function deletes
  // the string when the last reference goes, so the data stays valid after this handler returns.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Copied because Asset::mime is a string_view, which need not end in a null byte, and both calls
  // below take C strings.
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The type as a header too, so the page's fetch() sees it; no content security policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The const_cast only fits GLib's untyped user data; on_request reads the table and never changes
// it.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& table) {
  webkit_web_context_register_uri_scheme(context, "tarnwick", on_request,
                                         const_cast<AssetTable*>(&table), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin that may load its own module scripts (they are fetched in CORS mode).
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnwick");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarnwick");
}

}  // namespace tarnwick::shell
