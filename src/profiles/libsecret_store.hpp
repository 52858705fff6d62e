#pragma once

#include "profiles/secret_store.hpp"

#include <optional>

#include <gio/gio.h>

#include <chrono>
#include <functional>

typedef struct _SecretService SecretService;

namespace tarnwick::profiles {

// The desktop's Secret Service through libsecret. One connection and one transfer session per
// instance, opened at first use: a profile command makes one instance, so a keyring daemon that
// restarted between commands is met afresh. Calls block the calling thread (any thread: each
// instance has a main context of its own), each for at most its call limit: a service that has
// hung (a stopped daemon still owns its bus name) would otherwise hold a command for D-Bus's own
// 25 s per call.
class LibsecretStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kCallLimit{5000};
  // GIO's own words for a call that ran out of time.
  static constexpr const char* kTimedOut = "Timeout was reached";

  // Arms the limit of one call: expire (callable from any thread) is to be called once limit has
  // passed. The function returned disarms it; it is called once the call has finished either way,
  // and expire must not be called after it. The store's own runs a timeout source on its context;
  // a test hands in a clock it moves itself.
  using LimitTimer = std::function<std::function<void()>(std::chrono::milliseconds limit,
                                                         std::function<void()> expire)>;

  explicit LibsecretStore(std::chrono::milliseconds call_limit = kCallLimit,
                          LimitTimer limit_timer = {});
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  SecretLookup lookup(std::string_view profile_id) override;
  std::expected<void, SecretError> store(std::string_view profile_id,
                                         std::string_view password) override;
  std::expected<void, SecretError> remove(std::string_view profile_id) override;

 private:
  using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
  using FinishCall = std::function<void(GAsyncResult*, GError**)>;

  // The service, or why it cannot be had (remembered, so a dead bus is asked once).
  std::expected<SecretService*, SecretError> service();
  // Starts one asynchronous call and runs this instance's context until it has finished, or
  // cancels it once the call limit has passed (then "Timeout was reached", unreachable).
  std::expected<void, SecretError> run_call(const StartCall& start, const FinishCall& finish);

  std::chrono::milliseconds call_limit_;
  GMainContext* context_;
  LimitTimer limit_timer_;
  SecretService* service_ = nullptr;
  std::optional<SecretError> open_error_;
  std::optional<SecretError> timed_out_;
};

}  // namespace tarnwick::profiles
