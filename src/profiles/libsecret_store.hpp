#pragma once

#include "profiles/secret_store.hpp"

#include <optional>

typedef struct _SecretService SecretService;

namespace tarnwick::profiles {

// The desktop's Secret Service through libsecret. One connection and one transfer session per
// instance, opened at first use: a profile command makes one instance, so a keyring daemon that
// restarted between commands is met afresh. Calls block; they run on the thread of the command.
class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore() = default;
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  SecretLookup lookup(std::string_view profile_id) override;
  std::expected<void, SecretError> store(std::string_view profile_id,
                                         std::string_view password) override;
  std::expected<void, SecretError> remove(std::string_view profile_id) override;

 private:
  // The service, or why it cannot be had (remembered, so a dead bus is asked once).
  std::expected<SecretService*, SecretError> service();

  SecretService* service_ = nullptr;
  std::optional<SecretError> open_error_;
};

}  // namespace tarnwick::profiles
