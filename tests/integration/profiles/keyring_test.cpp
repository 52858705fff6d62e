// The profile store against a real Secret Service (gnome-keyring on a private bus) and against a
// bus without one. Started by tests/harness/secret_service.py, which owns both daemons.
#include "profiles/libsecret_store.hpp"
#include "profiles/profile_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnwick::profiles {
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
  auto with_store(F&& run) {
    LibsecretStore secrets;
    ProfileStore store([this] { return std::expected<fs::path, std::string>(root_); }, secrets);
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

// A locked collection hides the password from the listing; the next save must not take the empty
// text for "no password" and remove the item.
TEST_F(RealKeyring, LockedItemIsNeitherShownNorRemoved) {
  ASSERT_TRUE(save("locked-1", mqtt("pw")).has_value());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_TRUE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error))
      << error->message;
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  EXPECT_EQ(lookup("locked-1").status, SecretLookup::Status::locked);
  EXPECT_EQ(password_of(list().at(0)), "");
  ASSERT_TRUE(save("other", TcpClientConfig{"127.0.0.1", 502}).has_value());
  EXPECT_EQ(lookup("locked-1").status, SecretLookup::Status::locked);  // still there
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
  EXPECT_EQ(saved.error(), "保存配置档失败: " + failed.error.text);
  EXPECT_EQ(read_text(file()), text);

  // The password left in the file cannot be moved either, so it stays where it is...
  EXPECT_FALSE(save("d", TcpClientConfig{"127.0.0.1", 502}).has_value());
  EXPECT_EQ(read_text(file()), text);
  // ...and once no profile holds a password, saving needs no service at all.
  ASSERT_TRUE(with_store([](ProfileStore& s) { return s.profile_delete("b"); }).has_value());
  EXPECT_TRUE(save("d", TcpClientConfig{"127.0.0.1", 502}).has_value());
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
  EXPECT_LT(listing, 3 * limit);

  start = Clock::now();
  auto saved = save("c", mqtt("pw"));
  const auto saving = Clock::now() - start;
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "保存配置档失败: Timeout was reached");
  EXPECT_LT(saving, 3 * limit);
  EXPECT_EQ(read_text(file()), text);
}

}  // namespace
}  // namespace tarnwick::profiles
