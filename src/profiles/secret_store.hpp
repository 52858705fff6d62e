#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::profiles {

struct SecretError {
  std::string text;
  // The service could not be reached at all (no bus, no Secret Service, no reply); callers stop
  // asking for the rest of the operation instead of waiting once per profile.
  bool unreachable = false;
};

struct SecretLookup {
  enum class Status {
    found,   // secret holds the password
    absent,  // no item for this profile
    locked,  // an item exists but its collection is locked
    failed,  // the service answered with an error, or could not be reached (error.unreachable)
  };
  Status status = Status::absent;
  std::string secret;
  SecretError error;
};

// Where the passwords of MQTT profiles live: one item per profile id.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual SecretLookup lookup(std::string_view profile_id) = 0;
  // Replaces the item of the id, if there is one.
  virtual std::expected<void, SecretError> store(std::string_view profile_id,
                                                 std::string_view password) = 0;
  // Removing an item that does not exist succeeds.
  virtual std::expected<void, SecretError> remove(std::string_view profile_id) = 0;
};

}  // namespace tarnwick::profiles
