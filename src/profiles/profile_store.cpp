#include "profiles/profile_store.hpp"

#include "profiles/config_dir.hpp"
#include "profiles/profile_file.hpp"
#include "system/os_error.hpp"
#include "system/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <variant>

namespace tarnwick::profiles {

namespace {

// Ids made by this process: "p" + milliseconds + this counter, which starts at 1.
std::atomic<std::uint64_t> id_counter{1};

std::string save_failed(std::string_view why) {
  return fmt::format("保存配置档失败: {}", why);
}

// No keyring runs on the desktop (or it does not answer): the service's own words ("Could not
// connect: No such file or directory") do not tell the user what is missing, nor that the save
// was given up as a whole rather than with the password written in the clear.
std::string keyring_unreachable(std::string_view why) {
  return fmt::format("无法连接桌面的密钥环，密码未保存，配置档未更改: {}", why);
}

MqttConfig* mqtt_of(Profile& profile) {
  return std::get_if<MqttConfig>(&profile.config);
}
const MqttConfig* mqtt_of(const Profile& profile) {
  return std::get_if<MqttConfig>(&profile.config);
}

bool has_id(const std::vector<Profile>& profiles, std::string_view id) {
  return std::any_of(profiles.begin(), profiles.end(),
                     [&](const Profile& p) { return p.id == id; });
}

}  // namespace

ProfileStore::ProfileStore(ConfigHome config_home, SecretStore& secrets, Clock clock,
                           FileCalls files)
    : config_home_(std::move(config_home)),
      secrets_(secrets),
      clock_(std::move(clock)),
      files_(std::move(files)) {}

std::expected<std::filesystem::path, std::string> ProfileStore::profiles_path() {
  auto home = config_home_();
  if (!home) return std::unexpected(std::move(home.error()));
  const std::filesystem::path folder = *home / kAppIdentifier;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("创建配置目录失败: {}", system::os_error_text(ec.value())));
  return folder / "profiles.json";
}

std::expected<ProfileStore::Loaded, std::string> ProfileStore::load() {
  auto path = profiles_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto content = read_whole_file(*path);
  if (!content) return std::unexpected(fmt::format("读取配置档失败: {}", content.error()));
  Loaded loaded;
  if (!*content) return loaded;
  const std::string& text = **content;
  if (!system::is_valid_utf8(text))
    return std::unexpected(std::string("读取配置档失败: stream did not contain valid UTF-8"));
  if (system::trim_unicode_whitespace(text).empty()) return loaded;
  auto profiles = read_profiles_file(text);
  if (!profiles) return std::unexpected(fmt::format("配置档格式无效: {}", profiles.error()));
  loaded.profiles = std::move(*profiles);

  for (Profile& profile : loaded.profiles) {
    MqttConfig* mqtt = mqtt_of(profile);
    if (mqtt == nullptr || !mqtt->password.empty()) continue;
    if (loaded.unreachable) {
      // One unreachable service is enough: asking again per profile only makes the window wait.
      loaded.keep_items.insert(profile.id);
      continue;
    }
    SecretLookup found = secrets_.lookup(profile.id);
    switch (found.status) {
      case SecretLookup::Status::found:
        mqtt->password = found.secret;
        loaded.found.emplace_back(profile.id, std::move(found.secret));
        break;
      case SecretLookup::Status::absent:
        loaded.absent.insert(profile.id);
        break;
      case SecretLookup::Status::locked:
        loaded.keep_items.insert(profile.id);
        break;
      case SecretLookup::Status::failed:
        loaded.keep_items.insert(profile.id);
        loaded.unreachable = found.error.unreachable;
        break;
    }
  }
  return loaded;
}

std::expected<std::vector<Profile>, std::string> ProfileStore::load_profiles() {
  auto loaded = load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->profiles);
}

void ProfileStore::remove_item(const std::string& id, Loaded& seen) {
  if (seen.unreachable || seen.keep_items.contains(id)) return;
  // A failure to remove leaves a stale item behind, which loses nothing; it is not reported.
  if (auto removed = secrets_.remove(id); !removed && removed.error().unreachable)
    seen.unreachable = true;
}

std::expected<void, std::string> ProfileStore::save_profiles(const std::vector<Profile>& profiles,
                                                             Loaded& seen) {
  auto path = profiles_path();
  if (!path) return std::unexpected(std::move(path.error()));

  // One item per id: the first profile of an id with a password decides it, so profiles sharing an
  // id never remove each other's password.
  std::map<std::string, const std::string*, std::less<>> password_of;
  std::vector<std::string> ids;
  for (const Profile& profile : profiles) {
    const MqttConfig* mqtt = mqtt_of(profile);
    auto [it, inserted] = password_of.try_emplace(profile.id, nullptr);
    if (inserted) ids.push_back(profile.id);
    if (it->second == nullptr && mqtt != nullptr && !mqtt->password.empty())
      it->second = &mqtt->password;
  }

  // Passwords go in before the file is written: a file that names a password the store lacks
  // would lose it. A save that fails puts back what it replaced, so a failed save changes no
  // stored password.
  struct Replaced {
    std::string id;
    std::optional<std::string> before;
  };
  std::vector<Replaced> replaced;
  auto put_back = [&] {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      if (it->before)
        (void)secrets_.store(it->id, *it->before);
      else
        (void)secrets_.remove(it->id);
    }
  };
  for (const std::string& id : ids) {
    const std::string* password = password_of[id];
    if (password == nullptr) continue;
    const bool unchanged = std::any_of(seen.found.begin(), seen.found.end(), [&](const auto& f) {
      return f.first == id && f.second == *password;
    });
    if (unchanged) continue;
    const auto before = item_before(id, seen);
    if (auto stored = secrets_.store(id, *password); !stored) {
      put_back();
      const SecretError& error = stored.error();
      return std::unexpected(error.unreachable ? keyring_unreachable(error.text)
                                               : save_failed(error.text));
    }
    if (before) replaced.push_back({id, *before});
  }

  std::vector<Profile> on_disk = profiles;
  for (Profile& profile : on_disk)
    if (MqttConfig* mqtt = mqtt_of(profile)) mqtt->password.clear();
  if (auto written = replace_file(*path, write_profiles_file(on_disk), files_); !written) {
    // A file that is in place names the new passwords: those stay.
    if (!written.error().replaced) put_back();
    return std::unexpected(save_failed(written.error().text));
  }

  // Items are removed only once the file no longer needs them.
  for (const std::string& id : ids)
    if (password_of[id] == nullptr) remove_item(id, seen);
  return {};
}

std::optional<std::optional<std::string>> ProfileStore::item_before(const std::string& id,
                                                                    Loaded& seen) {
  const auto found = std::find_if(seen.found.begin(), seen.found.end(),
                                  [&](const auto& f) { return f.first == id; });
  if (found != seen.found.end()) return std::optional<std::string>(found->second);
  if (seen.absent.contains(id)) return std::optional<std::string>();
  if (seen.unreachable || seen.keep_items.contains(id)) return std::nullopt;
  // Not asked while reading (a new profile, or a password that the file still held).
  SecretLookup lookup = secrets_.lookup(id);
  if (lookup.status == SecretLookup::Status::found)
    return std::optional<std::string>(std::move(lookup.secret));
  if (lookup.status == SecretLookup::Status::absent) return std::optional<std::string>();
  if (lookup.status == SecretLookup::Status::failed && lookup.error.unreachable)
    seen.unreachable = true;
  return std::nullopt;
}

std::string ProfileStore::new_id(const std::vector<Profile>& profiles) {
  const auto since_epoch = clock_().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::uint64_t millis = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  // A hand-made or earlier id may already be "p<ms><n>"; the next counter value avoids it. Each
  // try that collides uses up a counter value, so this ends within profiles.size() + 1 tries.
  for (;;) {
    std::string id = fmt::format("p{}{}", millis, id_counter.fetch_add(1));
    if (!has_id(profiles, id)) return id;
  }
}

std::expected<Profile, std::string> ProfileStore::profile_save(std::optional<std::string> id,
                                                               std::string name,
                                                               SessionConfig config,
                                                               std::optional<json::Value> modbus) {
  const std::string_view trimmed = system::trim_unicode_whitespace(name);
  if (trimmed.empty()) return std::unexpected(std::string("配置档名称不能为空"));
  auto loaded = load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<Profile>& profiles = loaded->profiles;

  const bool given = id && !system::trim_unicode_whitespace(*id).empty();
  Profile profile{given ? std::move(*id) : new_id(profiles), std::string(trimmed),
                  std::move(config), std::move(modbus)};
  const auto same = std::find_if(profiles.begin(), profiles.end(),
                                 [&](const Profile& p) { return p.id == profile.id; });
  if (same != profiles.end())
    *same = profile;
  else
    profiles.push_back(profile);

  if (auto saved = save_profiles(profiles, *loaded); !saved)
    return std::unexpected(std::move(saved.error()));
  return profile;
}

std::expected<void, std::string> ProfileStore::profile_delete(const std::string& id) {
  auto loaded = load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<Profile>& profiles = loaded->profiles;
  const auto removed = std::erase_if(profiles, [&](const Profile& p) { return p.id == id; });
  if (removed == 0) return std::unexpected(std::string("配置档不存在"));
  if (auto saved = save_profiles(profiles, *loaded); !saved)
    return std::unexpected(std::move(saved.error()));
  remove_item(id, *loaded);
  return {};
}

}  // namespace tarnwick::profiles
