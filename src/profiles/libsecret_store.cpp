#include "profiles/libsecret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace tarnwick::profiles {

namespace {

constexpr const char* kApplication = "com.quillmoor.app";

const SecretSchema* profile_schema() {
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
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("application"), const_cast<char*>(kApplication));
  g_hash_table_insert(table, const_cast<char*>("profile_id"), const_cast<char*>(id.c_str()));
  return Attributes(table);
}

bool means_unreachable(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;  // no bus socket, connection closed, timed out
  if (error->domain != G_DBUS_ERROR) return false;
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
  SecretError out{error != nullptr ? error->message : "unknown Secret Service error",
                  unreachable || (error != nullptr && means_unreachable(error))};
  if (error != nullptr) g_error_free(error);
  return out;
}

}  // namespace

LibsecretStore::~LibsecretStore() {
  if (service_ != nullptr) g_object_unref(service_);
}

std::expected<SecretService*, SecretError> LibsecretStore::service() {
  if (service_ != nullptr) return service_;
  if (open_error_) return std::unexpected(*open_error_);
  GError* error = nullptr;
  // A private instance rather than libsecret's shared one: the shared one keeps a transfer session
  // with whichever daemon answered first and fails for good once that daemon is replaced.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    open_error_ = take_error(error, /*unreachable=*/true);
    return std::unexpected(*open_error_);
  }
  service_ = service;
  return service_;
}

SecretLookup LibsecretStore::lookup(std::string_view profile_id) {
  if (!representable(profile_id)) return {};
  auto service = this->service();
  if (!service) return {SecretLookup::Status::failed, {}, service.error()};
  const std::string id(profile_id);
  const Attributes attributes = attributes_for(id);
  GError* error = nullptr;
  // Locked items are listed too (and left locked): a locked item must be told apart from none.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(*service, profile_schema(), attributes.get(), flags,
                                            nullptr, &error);
  if (error != nullptr) return {SecretLookup::Status::failed, {}, take_error(error)};
  SecretLookup result;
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
    result = {SecretLookup::Status::found, std::string(bytes, length), {}};
    secret_value_unref(value);
    break;
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

std::expected<void, SecretError> LibsecretStore::store(std::string_view profile_id,
                                                       std::string_view password) {
  if (!representable(profile_id))
    return std::unexpected(SecretError{"profile id contains a NUL character"});
  auto service = this->service();
  if (!service) return std::unexpected(service.error());
  const std::string id(profile_id);
  const Attributes attributes = attributes_for(id);
  SecretValue* value =
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  const std::string label = fmt::format("Tarnwick MQTT password ({})", id);
  GError* error = nullptr;
  const gboolean stored =
      secret_service_store_sync(*service, profile_schema(), attributes.get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (!stored) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, SecretError> LibsecretStore::remove(std::string_view profile_id) {
  if (!representable(profile_id)) return {};
  auto service = this->service();
  if (!service) return std::unexpected(service.error());
  const std::string id(profile_id);
  const Attributes attributes = attributes_for(id);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_service_clear_sync(*service, profile_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

}  // namespace tarnwick::profiles
