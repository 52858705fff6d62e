/*
 * Stores, looks up and removes per-profile passwords in the Secret Service through libsecret,
 * matching items by an application attribute and a profile-id attribute under one schema. Each
 * public operation first checks that the id holds no NUL, then gets the connection from service().
 * service() opens the connection once and remembers either the connection or the failure. The
 * libsecret asynchronous call then runs through run_call, which pushes the instance's own main
 * context, arms the limit timer to cancel the call, and iterates the context until keep_result
 * stores the result. After one call times out, every later run_call on the instance fails at once
 * with that same error.
 */
#include "profiles/libsecret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace tarnwick::profiles {

namespace {

// Lookups match this value exactly, so changing it hides every password stored under the old
// value.
constexpr const char* kApplication = "com.quillmoor.app";

const SecretSchema* profile_schema() {
  // The schema is built once on first use, and the attribute slots left zeroed end the attribute
  // list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.quillmoor.app.ProfilePassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"profile_id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table borrows `id`; it must outlive the call it is used in.
Attributes attributes_for(const std::string& id) {
  // The table is created without destroy functions, so it neither copies nor frees its keys and
  // values, and they must outlive it.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("application"), const_cast<char*>(kApplication));
  g_hash_table_insert(table, const_cast<char*>("profile_id"), const_cast<char*>(id.c_str()));
  return Attributes(table);
}

bool means_unreachable(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;  // no bus socket, connection closed, timed out
  if (error->domain != G_DBUS_ERROR) return false;
  // These codes mean the bus or the service could not be reached or did not answer, as opposed to
  // the service refusing the request.
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// Attribute values travel as C strings: an id with a NUL in it would name the item of the id that
// ends there, and so hand one profile's password to another.
bool representable(std::string_view id) {
  return id.find('\0') == std::string_view::npos;
}

SecretError take_error(GError* error, bool unreachable = false) {
  // A null error still yields a failure with a fixed message. Unreachable is either forced by the
  // caller or derived from the error.
  SecretError out{error != nullptr ? error->message : "unknown Secret Service error",
                  unreachable || (error != nullptr && means_unreachable(error))};
  // The GError is consumed here, so the caller must not touch it afterwards.
  if (error != nullptr) g_error_free(error);
  return out;
}

// The added reference keeps the result alive after this callback returns, and run_call drops it.
// Storing a non-null pointer is what ends run_call's wait.
void keep_result(GObject*, GAsyncResult* result, gpointer data) {
  *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean call_expire(gpointer expire) {
  (*static_cast<std::function<void()>*>(expire))();
  // The timeout fires once, and the source is then removed.
  return G_SOURCE_REMOVE;
}

void delete_expire(gpointer expire) {
  // This is the destroy notify for the callback data, run when the source is destroyed, so each
  // expire function is deleted exactly once.
  delete static_cast<std::function<void()>*>(expire);
}

// The limit as a timeout source on the context the call runs on.
LibsecretStore::LimitTimer timeout_source_on(GMainContext* context) {
  return [context](std::chrono::milliseconds limit, std::function<void()> expire) {
    // The returned disarm function destroys the source, so expire cannot run after it, and it
    // drops the reference created here.
    GSource* source = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(source, call_expire, new std::function<void()>(std::move(expire)),
                          delete_expire);
    // Because the source is attached to the store's private context, it can fire only while
    // run_call iterates that context.
    g_source_attach(source, context);
    return std::function<void()>([source] {
      g_source_destroy(source);
      g_source_unref(source);
    });
  };
}

}  // namespace

// context_ is declared before limit_timer_, so it already exists when timeout_source_on captures
// it.
LibsecretStore::LibsecretStore(std::chrono::milliseconds call_limit, LimitTimer limit_timer)
    : call_limit_(call_limit),
      context_(g_main_context_new()),
      limit_timer_(limit_timer ? std::move(limit_timer) : timeout_source_on(context_)) {}

std::expected<void, SecretError> LibsecretStore::run_call(const StartCall& start,
                                                          const FinishCall& finish) {
  if (timed_out_) return std::unexpected(*timed_out_);
  // Pushing the context makes libsecret dispatch its completion callbacks here, on the context the
  // loop below iterates.
  g_main_context_push_thread_default(context_);
  GCancellable* cancellable = g_cancellable_new();
  // The timer only cancels the call. The call still completes, with an error, and delivers a
  // result.
  const auto disarm =
      limit_timer_(call_limit_, [cancellable] { g_cancellable_cancel(cancellable); });
  GAsyncResult* result = nullptr;
  // The loop that follows blocks until keep_result fills result. A cancelled call still reports
  // back, so the wait also ends once the limit passes.
  start(cancellable, keep_result, &result);
  while (result == nullptr) g_main_context_iteration(context_, TRUE);
  disarm();
  // This is read before finish, so a cancelled token decides the outcome whatever error finish
  // reports.
  const bool expired = g_cancellable_is_cancelled(cancellable);
  GError* error = nullptr;
  finish(result, &error);
  g_object_unref(result);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context_);
  if (expired) {
    if (error != nullptr) g_error_free(error);
    // A service that does not answer within the limit is not asked again by this store: one wait
    // per command, not one per call.
    timed_out_ = SecretError{kTimedOut, true};
    return std::unexpected(*timed_out_);
  }
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

LibsecretStore::~LibsecretStore() {
  // service_ holds the only reference that service() kept.
  if (service_ != nullptr) g_object_unref(service_);
  // What the service still sends to this context goes with it.
  g_main_context_unref(context_);
}

std::expected<SecretService*, SecretError> LibsecretStore::service() {
  if (service_ != nullptr) return service_;
  // A failed open is not retried during this instance's life.
  if (open_error_) return std::unexpected(*open_error_);
  // A private instance rather than libsecret's shared one: the shared one keeps a transfer session
  // with whichever daemon answered first and fails for good once that daemon is replaced.
  SecretService* service = nullptr;
  auto opened = run_call(
      [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                            done, data);
      },
      [&](GAsyncResult* result, GError** error) {
        service = secret_service_open_finish(result, error);
      });
  // A finish that returned no service and raised no error is also treated as a failure.
  if (!opened || service == nullptr) {
    if (service != nullptr) g_object_unref(service);
    open_error_ = opened ? SecretError{"unknown Secret Service error", true} : opened.error();
    // Every open failure is marked unreachable, whatever its error domain.
    open_error_->unreachable = true;
    return std::unexpected(*open_error_);
  }
  service_ = service;
  return service_;
}

SecretLookup LibsecretStore::lookup(std::string_view profile_id) {
  // No item can be stored under an id containing a NUL, so the default result is returned without
  // a search; the loop below starts from that same default.
  if (!representable(profile_id)) return {};
  auto service = this->service();
  if (!service) return {SecretLookup::Status::failed, {}, service.error()};
  const std::string id(profile_id);
  const Attributes attributes = attributes_for(id);
  // Locked items are listed too (and left locked): a locked item must be told apart from none.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = nullptr;
  auto searched = run_call(
      [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_search(*service, profile_schema(), attributes.get(), flags, cancellable,
                              done, data);
      },
      [&](GAsyncResult* result, GError** error) {
        items = secret_service_search_finish(*service, result, error);
      });
  if (!searched) {
    // Freeing a null list does nothing, so this line is also correct when the search returned no
    // items.
    g_list_free_full(items, g_object_unref);
    return {SecretLookup::Status::failed, {}, searched.error()};
  }
  SecretLookup result;
  // The first unlocked item with a loaded secret wins. Locked items and items without a secret
  // only turn absent into locked, so found beats locked and locked beats absent.
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      if (result.status == SecretLookup::Status::absent)
        result.status = SecretLookup::Status::locked;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      if (result.status == SecretLookup::Status::absent)
        result.status = SecretLookup::Status::locked;
      continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes are copied into the result before the value is released on the next line.
    result = {SecretLookup::Status::found, std::string(bytes, length), {}};
    secret_value_unref(value);
    break;
  }
  // Each listed item carries a reference, and it is dropped together with the list.
  g_list_free_full(items, g_object_unref);
  return result;
}

std::expected<void, SecretError> LibsecretStore::store(std::string_view profile_id,
                                                       std::string_view password) {
  // Unlike lookup and remove, storing refuses such an id with an error.
  if (!representable(profile_id))
    return std::unexpected(SecretError{"profile id contains a NUL character"});
  auto service = this->service();
  if (!service) return std::unexpected(service.error());
  const std::string id(profile_id);
  const Attributes attributes = attributes_for(id);
  // The value is created before the call and released after it, whatever the outcome.
  SecretValue* value =
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  const std::string label = fmt::format("Tarnwick MQTT password ({})", id);
  gboolean stored = FALSE;
  auto done = run_call(
      [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        // When an item with the same attributes already exists in the collection, storing updates
        // it instead of adding a second one.
        secret_service_store(*service, profile_schema(), attributes.get(),
                             SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable, ready,
                             data);
      },
      [&](GAsyncResult* result, GError** error) {
        stored = secret_service_store_finish(*service, result, error);
      });
  secret_value_unref(value);
  if (!done) return std::unexpected(done.error());
  // A FALSE result without a GError still counts as a failure.
  if (!stored) return std::unexpected(SecretError{"unknown Secret Service error"});
  return {};
}

std::expected<void, SecretError> LibsecretStore::remove(std::string_view profile_id) {
  // Nothing can be stored under such an id, so there is nothing to remove, and success is
  // returned.
  if (!representable(profile_id)) return {};
  auto service = this->service();
  if (!service) return std::unexpected(service.error());
  const std::string id(profile_id);
  const Attributes attributes = attributes_for(id);
  // FALSE without an error means there was nothing to remove.
  return run_call(
      [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_clear(*service, profile_schema(), attributes.get(), cancellable, done, data);
      },
      [&](GAsyncResult* result, GError** error) {
        // The boolean result is discarded, and run_call reports failure only from the GError.
        secret_service_clear_finish(*service, result, error);
      });
}

}  // namespace tarnwick::profiles
