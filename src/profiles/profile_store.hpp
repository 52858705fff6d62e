#pragma once

#include "json/value.hpp"
#include "model/payloads.hpp"
#include "model/session_config.hpp"
#include "profiles/profile_file.hpp"
#include "profiles/secret_store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnwick::profiles {

// "profiles.json" in the application's folder, with the MQTT passwords kept in a SecretStore.
// Nothing is kept between calls: each reads the file anew and the changing ones write it whole.
// Not safe for concurrent use; the profile commands run one at a time on the profile worker.
class ProfileStore {
 public:
  // Finds the user's configuration directory; asked before every read and every write.
  using ConfigHome = std::function<std::expected<std::filesystem::path, std::string>()>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ProfileStore(
      ConfigHome config_home, SecretStore& secrets,
      Clock clock = [] { return std::chrono::system_clock::now(); },
      FileCalls files = FileCalls::system());

  // The path of the file, its folder created first.
  std::expected<std::filesystem::path, std::string> profiles_path();

  std::expected<std::vector<Profile>, std::string> load_profiles();
  std::expected<Profile, std::string> profile_save(std::optional<std::string> id, std::string name,
                                                   SessionConfig config,
                                                   std::optional<json::Value> modbus);
  std::expected<void, std::string> profile_delete(const std::string& id);

 private:
  // What one operation learnt of the secret store while reading.
  struct Loaded {
    std::vector<Profile> profiles;
    // Ids whose item this operation could not see (lookup failed, locked, or skipped): their
    // items may hold a password the list no longer shows, so they are never removed.
    std::set<std::string> keep_items;
    // Items this operation read, by id: storing the same password again changes nothing.
    std::vector<std::pair<std::string, std::string>> found;
    // Ids this operation found no item for.
    std::set<std::string> absent;
    bool unreachable = false;
  };

  std::expected<Loaded, std::string> load();
  std::expected<void, std::string> save_profiles(const std::vector<Profile>& profiles,
                                                 Loaded& seen);
  void remove_item(const std::string& id, Loaded& seen);
  // What the item of an id holds before a save replaces it: the password, none, or unknown
  // (nullopt outside) when the store cannot tell.
  std::optional<std::optional<std::string>> item_before(const std::string& id, Loaded& seen);
  std::string new_id(const std::vector<Profile>& profiles);

  ConfigHome config_home_;
  SecretStore& secrets_;
  Clock clock_;
  FileCalls files_;
};

}  // namespace tarnwick::profiles
