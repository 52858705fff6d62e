// The profile store against a real Secret Service (gnome-keyring on a private bus, locked and
// unlocked by the tests) and against a bus without one or with a hung one. Started by
// tests/harness/secret_service.py, which owns both daemons.
#include "profiles/libsecret_store.hpp"
#include "profiles/profile_store.hpp"

#include <gtest/gtest.h>
// For the encoding of a secret sent to the daemon outside libsecret's own calls.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::profiles {

// Found by gtest next to the type, so that a failure names the status.
void PrintTo(SecretLookup::Status status, std::ostream* out) {
  constexpr const char* kNames[] = {"found", "absent", "locked", "failed"};
  *out << kNames[static_cast<int>(status)];
}

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

MqttConfig mqtt(std::string password) {
  return {"127.0.0.1", 1883, "tw-1", "user", std::move(password), true};
}

std::string password_of(const Profile& p) {
  return std::get<MqttConfig>(p.config).password;
}

class StoreOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("TARNWICK_PRIVATE_BUS");
    if (bus == nullptr || std::string(bus) != expected_bus())
      GTEST_SKIP() << "needs the private bus of tests/harness/secret_service.py";
    std::string dir = (fs::temp_directory_path() / "tarnwick-keyring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  virtual std::string expected_bus() const = 0;

  // Each operation with a store of its own, as each command has.
  template <class F>
  auto with_store(F&& run, FileCalls files = FileCalls::system()) {
    LibsecretStore secrets;
    ProfileStore store([this] { return std::expected<fs::path, std::string>(root_); }, secrets,
                       [] { return std::chrono::system_clock::now(); }, std::move(files));
    return run(store);
  }
  std::expected<Profile, std::string> save(std::string id, SessionConfig config) {
    return with_store([&](ProfileStore& s) {
      return s.profile_save(std::move(id), "name", std::move(config), std::nullopt);
    });
  }
  std::vector<Profile> list() {
    auto listed = with_store([](ProfileStore& s) { return s.load_profiles(); });
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<Profile>{});
  }
  SecretLookup lookup(const std::string& id) { return LibsecretStore().lookup(id); }
  fs::path file() const { return root_ / "com.quillmoor.app" / "profiles.json"; }

  fs::path root_;
};

class RealKeyring : public StoreOnBus {
  std::string expected_bus() const override { return "keyring"; }
};

TEST_F(RealKeyring, PasswordLivesInTheKeyringNotInTheFile) {
  auto saved = save("mqtt-1", mqtt("s3cret 密码"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(password_of(*saved), "s3cret 密码");
  EXPECT_EQ(read_text(file()).find("s3cret"), std::string::npos);
  const SecretLookup item = lookup("mqtt-1");
  EXPECT_EQ(item.status, SecretLookup::Status::found);
  EXPECT_EQ(item.secret, "s3cret 密码");
  EXPECT_EQ(password_of(list().at(0)), "s3cret 密码");

  ASSERT_TRUE(save("mqtt-1", mqtt("second")).has_value());  // replaces the item
  EXPECT_EQ(password_of(list().at(0)), "second");

  ASSERT_TRUE(with_store([](ProfileStore& s) { return s.profile_delete("mqtt-1"); }).has_value());
  EXPECT_EQ(lookup("mqtt-1").status, SecretLookup::Status::absent);
}

TEST_F(RealKeyring, AnotherKindUnderTheSameIdLeavesNoItem) {
  ASSERT_TRUE(save("switch", mqtt("pw")).has_value());
  ASSERT_TRUE(save("switch", TcpClientConfig{"127.0.0.1", 502}).has_value());
  EXPECT_EQ(lookup("switch").status, SecretLookup::Status::absent);
  ASSERT_TRUE(save("switch", mqtt("")).has_value());
  EXPECT_EQ(password_of(list().at(0)), "");
}

// Item attributes end at a NUL: such an id must not reach, or replace, the item of its prefix.
TEST_F(RealKeyring, IdWithANulNeverTouchesTheItemOfItsPrefix) {
  ASSERT_TRUE(save("a", mqtt("first")).has_value());
  const std::string with_nul("a\0b", 3);
  auto saved = save(with_nul, mqtt("second"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "保存配置档失败: profile id contains a NUL character");
  EXPECT_EQ(lookup(with_nul).status, SecretLookup::Status::absent);
  ASSERT_TRUE(save(with_nul, TcpClientConfig{"127.0.0.1", 502}).has_value());  // removes nothing
  EXPECT_EQ(lookup("a").secret, "first");
}

// The daemon's default collection, locked and unlocked from outside the store, as the desktop
// does. Locking needs no prompt. Unlocking would show one, and no prompter runs on the private
// bus, so it goes through gnome-keyring's own call that takes the keyring's password.
class DefaultCollection {
 public:
  DefaultCollection() {
    GError* error = nullptr;
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                        nullptr, &error);
    if (service_ == nullptr) {
      problem_ = "no Secret Service: " + take(error);
      return;
    }
    collection_ = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection_ == nullptr)
      problem_ = error != nullptr ? take(error) : std::string("no default collection");
  }
  ~DefaultCollection() {
    if (collection_ != nullptr) g_object_unref(collection_);
    if (service_ != nullptr) g_object_unref(service_);
  }
  DefaultCollection(const DefaultCollection&) = delete;
  DefaultCollection& operator=(const DefaultCollection&) = delete;

  ::testing::AssertionResult lock() {
    if (!problem_.empty()) return ::testing::AssertionFailure() << problem_;
    GError* error = nullptr;
    GList* objects = g_list_append(nullptr, collection_);
    const gint locked = secret_service_lock_sync(service_, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    if (locked != 1)
      return ::testing::AssertionFailure()
             << "lock: " << (error != nullptr ? take(error) : std::string("nothing locked"));
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult unlock() {
    if (!problem_.empty()) return ::testing::AssertionFailure() << problem_;
    const char* password = std::getenv("TARNWICK_KEYRING_PASSWORD");
    if (password == nullptr)
      return ::testing::AssertionFailure() << "TARNWICK_KEYRING_PASSWORD is not set";
    SecretValue* value = secret_value_new(password, -1, "text/plain");
    // Encoded for this connection's transfer session, as every secret sent to the daemon is.
    GVariant* secret = g_variant_ref_sink(secret_service_encode_dbus_secret(service_, value));
    secret_value_unref(value);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), "org.freedesktop.secrets",
        "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_)),
                      secret),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_variant_unref(secret);
    if (reply == nullptr) return ::testing::AssertionFailure() << "unlock: " << take(error);
    g_variant_unref(reply);
    return ::testing::AssertionSuccess();
  }

 private:
  static std::string take(GError* error) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }

  SecretService* service_ = nullptr;
  SecretCollection* collection_ = nullptr;
  std::string problem_;
};

// These lock the daemon's only collection, so they run beside a daemon of their own.
class LockedKeyring : public RealKeyring {
 protected:
  void SetUp() override {
    RealKeyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only now: opened before the check, it would reach the user's own session bus.
    keyring_.emplace();
  }

  // A command whose file replacement first unlocks the keyring, as when the user unlocks it in
  // another program while the command runs: from then on the daemon carries out any removal the
  // store asks for, so only the store's own rule keeps an item it could not see.
  template <class F>
  auto unlocked_while_running(F&& run) {
    FileCalls files = FileCalls::system();
    files.rename = [this, rename = files.rename](const char* from, const char* to) {
      unlocked_ = keyring_->unlock();
      return rename(from, to);
    };
    unlocked_ = ::testing::AssertionFailure() << "the command did not replace the file";
    return with_store(std::forward<F>(run), std::move(files));
  }

  std::optional<DefaultCollection> keyring_;
  ::testing::AssertionResult unlocked_ = ::testing::AssertionSuccess();
};

const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const Profile& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// A locked keyring hides the password from the listing. No command may take the empty text it
// shows for "no password" and remove the item: not a save or delete of another profile, nor a
// save of that very profile as it was listed.
TEST_F(LockedKeyring, NoCommandRemovesAnItemItCouldNotSee) {
  ASSERT_TRUE(save("locked-1", mqtt("pw")).has_value());
  ASSERT_TRUE(save("other", TcpClientConfig{"127.0.0.1", 502}).has_value());
  using Run = std::function<std::expected<void, std::string>(ProfileStore&)>;
  auto saving = [](std::string id, SessionConfig config) -> Run {
    return [=](ProfileStore& s) -> std::expected<void, std::string> {
      auto saved = s.profile_save(id, "renamed", config, std::nullopt);
      if (!saved) return std::unexpected(saved.error());
      return {};
    };
  };
  const std::vector<std::pair<const char*, Run>> commands{
      {"save of another profile", saving("new", TcpClientConfig{"127.0.0.1", 503})},
      {"delete of another profile", [](ProfileStore& s) { return s.profile_delete("other"); }},
      {"save of the locked profile as listed", saving("locked-1", mqtt(""))},
  };
  for (const auto& [command, run] : commands) {
    ASSERT_TRUE(keyring_->lock()) << command;
    EXPECT_EQ(lookup("locked-1").status, SecretLookup::Status::locked) << command;
    const auto listed = list();
    const Profile* shown = find_profile(listed, "locked-1");
    ASSERT_NE(shown, nullptr) << command;
    EXPECT_EQ(password_of(*shown), "") << command;

    auto done = unlocked_while_running(run);
    ASSERT_TRUE(done.has_value()) << command << ": " << done.error();
    ASSERT_TRUE(unlocked_) << command;
    const SecretLookup item = lookup("locked-1");
    EXPECT_EQ(item.status, SecretLookup::Status::found) << command;
    EXPECT_EQ(item.secret, "pw") << command;
  }
  const auto listed = list();
  const Profile* shown = find_profile(listed, "locked-1");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(password_of(*shown), "pw");
}

// A password cannot go into a locked keyring: the save fails with the keyring's own reason before
// the file is touched, and the stored password stays as it was.
TEST_F(LockedKeyring, SavingAPasswordFailsAndChangesNothing) {
  ASSERT_TRUE(save("locked-1", mqtt("pw")).has_value());
  const std::string before = read_text(file());
  for (const char* id : {"locked-1", "new"}) {
    ASSERT_TRUE(keyring_->lock()) << id;
    auto saved = save(id, mqtt("changed"));
    ASSERT_FALSE(saved.has_value()) << id;
    EXPECT_TRUE(saved.error().starts_with("保存配置档失败: ")) << saved.error();
    EXPECT_NE(saved.error().find("locked"), std::string::npos) << saved.error();
    EXPECT_EQ(read_text(file()), before) << id;

    ASSERT_TRUE(keyring_->unlock()) << id;
    EXPECT_EQ(lookup("new").status, SecretLookup::Status::absent) << id;
    const auto listed = list();
    ASSERT_EQ(listed.size(), 1u) << id;
    EXPECT_EQ(password_of(listed[0]), "pw") << id;
  }
}

class NoSecretService : public StoreOnBus {
  std::string expected_bus() const override { return "no-secret-service"; }
};

TEST_F(NoSecretService, ListingWorksAndSavingAPasswordFailsWithTheStoresText) {
  fs::create_directories(file().parent_path());
  const std::string text =
      R"([{"id":"a","name":"n","config":{"kind":"mqtt","host":"h","port":1,"client_id":"c",)"
      R"("username":"u","password":"","clean_session":true}},)"
      R"({"id":"b","name":"n","config":{"kind":"mqtt","host":"h","port":1,"client_id":"c",)"
      R"("username":"u","password":"in file","clean_session":true}}])";
  std::ofstream(file(), std::ios::binary) << text;
  const auto listed = list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(password_of(listed[0]), "");
  EXPECT_EQ(password_of(listed[1]), "in file");

  const SecretLookup failed = lookup("a");
  EXPECT_EQ(failed.status, SecretLookup::Status::failed);
  EXPECT_TRUE(failed.error.unreachable);
  auto saved = save("c", mqtt("pw"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "无法连接桌面的密钥环，密码未保存，配置档未更改: " + failed.error.text);
  EXPECT_EQ(read_text(file()), text);

  // The password left in the file cannot be moved either, so it stays where it is...
  EXPECT_FALSE(save("d", TcpClientConfig{"127.0.0.1", 502}).has_value());
  EXPECT_EQ(read_text(file()), text);
  // ...and once no profile holds a password, saving needs no service at all.
  ASSERT_TRUE(with_store([](ProfileStore& s) { return s.profile_delete("b"); }).has_value());
  EXPECT_TRUE(save("d", TcpClientConfig{"127.0.0.1", 502}).has_value());
  EXPECT_EQ(list().size(), 2u);
}

// A desktop without a session bus at all, as where no keyring was ever started.
class NoSessionBus : public StoreOnBus {
  std::string expected_bus() const override { return "no-session-bus"; }
};

TEST_F(NoSessionBus, SavingAPasswordSaysTheKeyringIsAwayAndChangesNothing) {
  ASSERT_TRUE(save("t", TcpClientConfig{"127.0.0.1", 502}).has_value());
  const std::string before = read_text(file());
  auto saved = save("m", mqtt("pw"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(),
            "无法连接桌面的密钥环，密码未保存，配置档未更改: Could not connect: No such file or "
            "directory");
  EXPECT_EQ(read_text(file()), before);
  // Nor is anything else held back: a profile without a password saves as ever.
  EXPECT_TRUE(save("u", TcpClientConfig{"127.0.0.1", 503}).has_value());
  EXPECT_EQ(list().size(), 2u);
}

class HungSecretService : public StoreOnBus {
  std::string expected_bus() const override { return "hung-secret-service"; }
};

// A daemon that owns its bus name but answers nothing: each command waits for one bounded call,
// not for D-Bus's own time-out once per call.
TEST_F(HungSecretService, EachCommandWaitsForOneBoundedCallAndSays) {
  using Clock = std::chrono::steady_clock;
  fs::create_directories(file().parent_path());
  const std::string text =
      R"([{"id":"a","name":"n","config":{"kind":"mqtt","host":"h","port":1,"client_id":"c",)"
      R"("username":"u","password":"","clean_session":true}},)"
      R"({"id":"b","name":"n","config":{"kind":"mqtt","host":"h","port":1,"client_id":"c",)"
      R"("username":"u","password":"","clean_session":true}}])";
  std::ofstream(file(), std::ios::binary) << text;
  const auto limit = LibsecretStore::kCallLimit;

  auto start = Clock::now();
  const auto listed = list();
  const auto listing = Clock::now() - start;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(password_of(listed[0]), "");
  EXPECT_GE(listing, limit - std::chrono::milliseconds(100));

  start = Clock::now();
  auto saved = save("c", mqtt("pw"));
  const auto saving = Clock::now() - start;
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "无法连接桌面的密钥环，密码未保存，配置档未更改: Timeout was reached");
  EXPECT_GE(saving, limit - std::chrono::milliseconds(100));
  EXPECT_EQ(read_text(file()), text);
}

// A clock for the store's call limits that moves only when the test moves it.
class DrivenClock {
 public:
  LibsecretStore::LimitTimer timer() {
    return [this](std::chrono::milliseconds limit, std::function<void()> expire) {
      std::lock_guard lock(mutex_);
      auto wait = std::make_shared<Wait>(Wait{now_ + limit, std::move(expire)});
      waits_.push_back(wait);
      armed_.notify_all();
      return std::function<void()>([this, wait] {
        std::lock_guard lock(mutex_);
        wait->expire = nullptr;
      });
    };
  }

  // Whether a call has armed its limit within bound (which only stops a hung test).
  bool wait_until_armed(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return armed_.wait_for(lock, bound, [this] { return !waits_.empty(); });
  }

  // Moves the clock on by step; gives how many limits then expired.
  int advance(std::chrono::milliseconds step) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      for (const auto& wait : waits_) {
        if (wait->expire && wait->at <= now_) due.push_back(std::exchange(wait->expire, nullptr));
      }
    }
    for (auto& expire : due) expire();
    return static_cast<int>(due.size());
  }

 private:
  struct Wait {
    std::chrono::milliseconds at;
    std::function<void()> expire;  // empty once expired or disarmed
  };
  std::mutex mutex_;
  std::condition_variable armed_;
  std::chrono::milliseconds now_{0};
  std::vector<std::shared_ptr<Wait>> waits_;
};

// The call to a hung service gives up exactly when its limit has passed on the store's clock, and
// says so; D-Bus's own time-out would say the same words, but only much later, on its own clock.
TEST_F(HungSecretService, ACallGivesUpOnceItsLimitHasPassed) {
  using namespace std::chrono_literals;
  DrivenClock clock;
  LibsecretStore secrets(LibsecretStore::kCallLimit, clock.timer());
  auto looked_up = std::async(std::launch::async, [&] { return secrets.lookup("a"); });
  ASSERT_TRUE(clock.wait_until_armed(60s));
  EXPECT_EQ(clock.advance(LibsecretStore::kCallLimit - 1ms), 0);
  EXPECT_EQ(clock.advance(1ms), 1);
  ASSERT_EQ(looked_up.wait_for(60s), std::future_status::ready);
  const SecretLookup failed = looked_up.get();
  EXPECT_EQ(failed.status, SecretLookup::Status::failed);
  EXPECT_EQ(failed.error.text, LibsecretStore::kTimedOut);
  EXPECT_TRUE(failed.error.unreachable);
}

}  // namespace
}  // namespace tarnwick::profiles
