/*
 * Tests ProfileStore against a temporary config root made per test, a FakeSecretStore holding the
 * passwords, and a FileCalls table whose system calls a test can swap one at a time to make a step
 * fail. The fixture's store() builds a new store for every command, so each list or save reads the
 * file from disk again. A fixed clock makes generated ids predictable. The cases cover the exact
 * file text, id generation, files that cannot be read or are not regular, the step-by-step
 * replacement of the file, and the order of keyring stores and removals around the file write.
 */
#include "profiles/profile_store.hpp"

#include "fake_secret_store.hpp"
#include "json/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <iterator>
#include <string>
#include <vector>

namespace tarnwick::profiles {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the whole file in binary mode, so comparisons with the fixtures see every byte, line
// endings included.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file and writes the text unchanged. The temporary stream closes at the
// end of the statement, so the text is on disk before the next line runs.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An MQTT config that differs between tests only in its password.
MqttConfig mqtt(std::string password) {
  return {"127.0.0.1", 1883, "tw-1", "user", std::move(password), true};
}
TcpClientConfig tcp() {
  return {"127.0.0.1", 502};
}

// Gives an MQTT profile's password, or a text no password equals for any other kind, so a wrong
// kind fails the comparison visibly.
std::string password_of(const Profile& p) {
  const auto* m = std::get_if<MqttConfig>(&p.config);
  return m != nullptr ? m->password : "<not mqtt>";
}

std::vector<std::string> ids_of(const std::vector<Profile>& profiles) {
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  return ids;
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in the buffer with a unique name and creates the folder;
  // root_ is set only once that has worked.
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tarnwick-profiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
  }
  // Removes the whole tree so no case sees another's files.
  void TearDown() override { fs::remove_all(root_); }

  // Builds a new store over root_/config with the fixture's fake keyring and file calls; tests
  // pass a fixed clock to control generated ids.
  ProfileStore store(ProfileStore::Clock clock = [] { return std::chrono::system_clock::now(); }) {
    return ProfileStore([this] { return std::expected<fs::path, std::string>(root_ / "config"); },
                        secrets_, std::move(clock), files_);
  }
  // The app's folder under the config root, and the profiles file inside it, which are what the
  // store reads and writes.
  fs::path folder() const { return root_ / "config" / "com.quillmoor.app"; }
  fs::path file() const { return folder() / "profiles.json"; }
  // Creates the folder first, because a test may put a file there before any command has made it.
  void put_file(const std::string& text) {
    fs::create_directories(folder());
    write_text(file(), text);
  }
  // Saves without an id unless one is given; fails the test on an error.
  Profile save(SessionConfig config, std::optional<std::string> id = std::nullopt,
               std::string name = "n") {
    auto saved =
        store().profile_save(std::move(id), std::move(name), std::move(config), std::nullopt);
    // A failed save is recorded as a test failure but still returns an empty Profile, so the test
    // goes on to its later checks.
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved.value_or(Profile{});
  }
  std::vector<Profile> list() {
    auto listed = store().load_profiles();
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<Profile>{});
  }

  fs::path root_;
  FakeSecretStore secrets_;
  // Real system calls, unless a test swaps single members to make one step fail.
  FileCalls files_ = FileCalls::system();
};

TEST_F(ProfileStoreTest, NoFileListsEmptyAndCreatesTheFolder) {
  // Listing with no file must create the folder but not the file.
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProfileStoreTest, BlankFileListsEmptyAndIsOverwrittenBySave) {
  // Each of these texts lists as empty; the save below then writes a real list over the last one.
  for (const std::string blank : {"", " \n\t\r\n", "\xE3\x80\x80\n"}) {
    put_file(blank);
    EXPECT_TRUE(list().empty());
  }
  save(tcp(), "a");
  EXPECT_THAT(ids_of(list()), ElementsAre("a"));
}

TEST_F(ProfileStoreTest, FileTextIsExactWithAndWithoutModbusSetup) {
  // The fixtures are compared byte for byte, so any change in key order, indentation or escaping
  // of the written file fails here.
  const std::string fixtures = TARNWICK_FIXTURES "/profiles/";
  ASSERT_TRUE(store().profile_save("m1", "车间 MQTT", mqtt("pw"), std::nullopt).has_value());
  EXPECT_EQ(read_text(file()), read_text(fixtures + "mqtt_without_modbus.json"));

  fs::remove(file());
  // The setup holds an escaped quote, an empty object and array, and keys in no sorted order, so
  // the fixture pins down how each is written back.
  auto setup = json::parse(
      R"({"version":1,"polls":[{"function":3,"note":"a\"b","address":0}],"log":true,"z":{},)"
      R"("Zeta":[]})");
  ASSERT_TRUE(setup.has_value());
  auto saved =
      store().profile_save("b1", "PLC", ModbusTcpConfig{"127.0.0.1", 502, 1, 1000}, *setup);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_text(file()), read_text(fixtures + "modbus_tcp_with_setup.json"));
  // Listing the file again must give exactly the profile that the save returned, setup included.
  EXPECT_EQ(list(), std::vector<Profile>(1, *saved));
}

TEST_F(ProfileStoreTest, FileIsReplacedByAPrivateFileAndNoTemporaryStays) {
  put_file("[]");
  save(tcp(), "a");
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // Only the permission bits are compared; 0600 is read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder()))
    names.push_back(entry.path().filename());
  // A temporary file left beside the target would show up here as a second name.
  EXPECT_THAT(names, ElementsAre("profiles.json"));
}

TEST_F(ProfileStoreTest, SaveReplacesInPlaceOrAppends) {
  save(tcp(), "a", "first");
  save(tcp(), "b");
  save(tcp(), "c");
  save(mqtt(""), "b", "second b");  // replaces in place
  save(tcp(), "d");                 // appends
  const auto listed = list();
  // Replacing b keeps its place between a and c; only a new id goes to the end.
  EXPECT_THAT(ids_of(listed), ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(listed[1].name, "second b");
  EXPECT_TRUE(std::holds_alternative<MqttConfig>(listed[1].config));
}

TEST_F(ProfileStoreTest, OnlyTheFirstProfileOfARepeatedIdIsReplaced) {
  put_file(R"([{"id":"x","name":"one","config":{"kind":"tcp_client","host":"h","port":1}},
              {"id":"x","name":"two","config":{"kind":"tcp_client","host":"h","port":2}}])");
  // Both stored profiles have id x. The save replaces the first and leaves the second untouched.
  save(tcp(), "x", "new");
  const auto listed = list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "new");
  EXPECT_EQ(listed[1].name, "two");
}

TEST_F(ProfileStoreTest, NamesAreTrimmedAndBlankNamesRefusedBeforeTheFileIsRead) {
  // The saved name has lost the blanks on both sides.
  EXPECT_EQ(save(tcp(), "a", " \t名字 \xE3\x80\x80").name, "名字");
  put_file("{ broken");
  // The file is broken on purpose: if the name check came after reading the file, the format error
  // would be reported instead.
  for (const std::string blank : {"", "  ", "\xE3\x80\x80", "\n\t"}) {
    auto saved = store().profile_save(std::nullopt, blank, tcp(), std::nullopt);
    EXPECT_EQ(saved.error(), "配置档名称不能为空") << "name [" << blank << "]";
  }
  // The broken text is still there, so nothing was written either.
  EXPECT_EQ(read_text(file()), "{ broken");
}

TEST_F(ProfileStoreTest, IdsAreMadeFromTheClockAndTheCounter) {
  using namespace std::chrono;
  // Makes a clock that always reports the given number of milliseconds since the epoch.
  const auto at = [](milliseconds ms) { return [ms] { return system_clock::time_point(ms); }; };
  auto first =
      store(at(milliseconds(1700000000123))).profile_save(std::nullopt, "a", tcp(), std::nullopt);
  auto second = store(at(milliseconds(1700000000123)))
                    .profile_save(std::string("  "), "b", tcp(), std::nullopt);
  ASSERT_TRUE(first && second);
  ASSERT_THAT(first->id, StartsWith("p1700000000123"));
  // The id is p, the 13 digits of the milliseconds, then the counter, so substr(14) leaves the
  // counter alone; p1700000000123 followed by 7 gives 7.
  const std::uint64_t counter = std::stoull(first->id.substr(14));
  // A second store with the same clock and a blank id gets the next counter. So the counter
  // outlives each store, and a blank id counts as none.
  EXPECT_EQ(second->id, "p1700000000123" + std::to_string(counter + 1));

  // A clock before 1970 counts as zero milliseconds.
  auto early = store(at(milliseconds(-5))).profile_save(std::nullopt, "c", tcp(), std::nullopt);
  ASSERT_TRUE(early.has_value());
  // The milliseconds become 0, giving p0 followed by the counter, which has moved on once more.
  EXPECT_EQ(early->id, "p0" + std::to_string(counter + 2));

  // An id with blanks around it is kept as given.
  EXPECT_EQ(save(tcp(), " a ").id, " a ");
}

TEST_F(ProfileStoreTest, GeneratedIdThatExistsTakesTheNextCounter) {
  using namespace std::chrono;
  const auto clock = [] { return system_clock::time_point(milliseconds(42)); };
  // The probe only learns the current counter; p42 is three characters, so substr(3) is the
  // counter.
  auto probe = store(clock).profile_save(std::nullopt, "probe", tcp(), std::nullopt);
  ASSERT_TRUE(probe.has_value());
  const std::uint64_t counter = std::stoull(probe->id.substr(3));
  const std::string taken = "p42" + std::to_string(counter + 1);
  // Saves under the id that the next generated one would take, using the default clock.
  ASSERT_TRUE(store().profile_save(taken, "taken", tcp(), std::nullopt).has_value());
  auto fresh = store(clock).profile_save(std::nullopt, "fresh", tcp(), std::nullopt);
  ASSERT_TRUE(fresh.has_value());
  // counter + 1 is taken, so generation moves on to counter + 2 instead of replacing the profile
  // under that id.
  EXPECT_EQ(fresh->id, "p42" + std::to_string(counter + 2));
  // Three profiles show that none was overwritten.
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(ProfileStoreTest, DeleteRemovesEveryProfileOfTheIdOrLeavesTheFileUntouched) {
  put_file(R"([{"id":"x","name":"one","config":{"kind":"tcp_client","host":"h","port":1}},
              {"id":"y","name":"mid","config":{"kind":"tcp_client","host":"h","port":2}},
              {"id":"x","name":"two","config":{"kind":"tcp_client","host":"h","port":3}}])");
  const std::string before = read_text(file());
  // The id is not trimmed, so " x" matches nothing. The not-found error leaves the file byte for
  // byte as it was.
  EXPECT_EQ(store().profile_delete(" x").error(), "配置档不存在");
  EXPECT_EQ(read_text(file()), before);

  // Both profiles with id x go; the one between them stays.
  ASSERT_TRUE(store().profile_delete("x").has_value());
  EXPECT_THAT(ids_of(list()), ElementsAre("y"));
  ASSERT_TRUE(store().profile_delete("y").has_value());
  // Deleting the last profile writes an empty list rather than removing the file.
  EXPECT_EQ(read_text(file()), "[]");
}

// A file text that every command must refuse, with the exact error each command reports.
struct BadFileCase {
  const char* label;
  std::string content;
  std::string error;
};

class UnreadableFile : public ProfileStoreTest,
                       public ::testing::WithParamInterface<BadFileCase> {};

// Every command fails with the same text and the file stays as it was.
TEST_P(UnreadableFile, FailsEveryCommandAndKeepsTheFile) {
  put_file(GetParam().content);
  EXPECT_EQ(store().load_profiles().error(), GetParam().error);
  EXPECT_EQ(store().profile_save("a", "a", tcp(), std::nullopt).error(), GetParam().error);
  EXPECT_EQ(store().profile_delete("a").error(), GetParam().error);
  EXPECT_EQ(read_text(file()), GetParam().content);
  // No command reached the keyring, so the file is judged before any password lookup, store or
  // removal.
  EXPECT_TRUE(secrets_.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableFile,
    ::testing::Values(
        BadFileCase{"not_utf8", "[\xFF]", "读取配置档失败: stream did not contain valid UTF-8"},
        BadFileCase{"byte_order_mark", "\xEF\xBB\xBF[]",
                    "配置档格式无效: expected value at line 1 column 1"},
        BadFileCase{"object_not_list", "{}",
                    "配置档格式无效: invalid type: map, expected a sequence at line 1 column 1"},
        BadFileCase{"missing_config", "[\n  {\n    \"id\": \"a\",\n    \"name\": \"b\"\n  }\n]",
                    "配置档格式无效: missing field `config` at line 5 column 3"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProfileStoreTest, AFileWhoseStatusCannotBeReadIsNeverOverwritten) {
  fs::create_directories(folder());
  fs::create_symlink("profiles.json", file());  // a loop: stat fails with ELOOP
  const std::string expected = "读取配置档失败: Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(store().load_profiles().error(), expected);
  // The save fails with the same read error instead of writing through the link or replacing it.
  EXPECT_EQ(store().profile_save("a", "a", tcp(), std::nullopt).error(), expected);
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(ProfileStoreTest, AFolderInPlaceOfTheFileIsAReadError) {
  // A folder at the file's path is reported with the system's own error text and number.
  fs::create_directories(file());
  EXPECT_EQ(store().load_profiles().error(), "读取配置档失败: Is a directory (os error 21)");
}

// What stands where the file should be is refused before it is read: a FIFO would block the
// reader for good (and the window with it), a device never ends.
TEST_F(ProfileStoreTest, AnythingButARegularFileIsARefusedRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // Each case makes its own object at the file's path. The last writes an empty file and grows it
  // to (16 << 20) + 1 = 16777217 bytes, one byte past the limit named in its error.
  const std::vector<Case> cases{
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "读取配置档失败: not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "读取配置档失败: not a regular file"},
      {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "读取配置档失败: not a regular file"},
      {"one byte over 16 MiB",
       [](const fs::path& p) { fs::resize_file((write_text(p, ""), p), (16u << 20) + 1); },
       "读取配置档失败: file is larger than the limit of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    fs::create_directories(folder());
    // Clears what the previous case left there, which may be a FIFO or a link.
    fs::remove(file());
    c.make(file());
    // Run aside, so that a reader blocked on the FIFO can be let go and reported.
    auto listed = std::async(std::launch::async, [&] { return store().load_profiles(); });
    if (listed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Opening the FIFO for writing without blocking lets a reader stuck in its open go on, and
      // closing it at once gives that reader end of file.
      const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << c.what << ": the read did not come back";
      // Waits for the task to end before the next case replaces the file under it.
      listed.wait();
      continue;
    }
    const auto result = listed.get();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    // A save refuses it alike, and leaves it where it is.
    EXPECT_EQ(store().profile_save("a", "a", tcp(), std::nullopt).error(), c.error) << c.what;
    // symlink_status looks at the entry itself, so a link to a device still counts as left in
    // place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file()))) << c.what;
  }
}

TEST_F(ProfileStoreTest, AFileOfExactlyTheLimitIsRead) {
  fs::create_directories(folder());
  // One bracket, 16777214 spaces and another bracket make exactly 16777216 bytes, the limit
  // itself, which must still be read.
  write_text(file(), "[" + std::string((16u << 20) - 2, ' ') + "]");
  EXPECT_TRUE(list().empty());
}

TEST_F(ProfileStoreTest, AFolderThatCannotBeMadeIsReported) {
  // A regular file where the config folder belongs makes creating the folder fail. Only the prefix
  // is checked, because the system's text follows it.
  write_text(root_ / "config", "a file where the folder should be");
  EXPECT_THAT(store().load_profiles().error(), StartsWith("创建配置目录失败: "));
}

// ---- passwords ----

TEST_F(ProfileStoreTest, PasswordIsStoredBeforeTheFileAndNeverWrittenToIt) {
  secrets_.on_call = [&](const std::string& call) {
    // on_call runs before the store takes effect, so this checks that the file does not exist yet
    // when the password goes in.
    if (call == "store m") EXPECT_FALSE(fs::exists(file())) << "file written before the password";
  };
  const Profile saved = save(mqtt("s3cret"), "m");
  EXPECT_EQ(password_of(saved), "s3cret");
  EXPECT_EQ(secrets_.items.at("m"), "s3cret");
  // The file keeps the password field but writes it empty.
  EXPECT_THAT(read_text(file()), HasSubstr("\"password\": \"\""));
  EXPECT_THAT(read_text(file()), ::testing::Not(HasSubstr("s3cret")));
  // Listing takes the password back from the keyring.
  EXPECT_EQ(password_of(list().at(0)), "s3cret");
}

TEST_F(ProfileStoreTest, AStoreFailureLeavesTheFileUnwritten) {
  save(tcp(), "a");
  const std::string before = read_text(file());
  // Every store call now fails with this text, which the error then carries after its prefix.
  secrets_.store_error = "The collection is locked";
  auto saved = store().profile_save("m", "m", mqtt("pw"), std::nullopt);
  EXPECT_EQ(saved.error(), "保存配置档失败: The collection is locked");
  EXPECT_EQ(read_text(file()), before);
}

// Each step of the file's replacement, made to fail in turn: none is reported as success, the
// old file stays as it was (until the rename has put the new one in place) and no temporary file
// is left behind.
TEST_F(ProfileStoreTest, EveryFailedStepOfTheWriteIsReportedAndLeavesTheOldFile) {
  // spoil swaps one FileCalls member and gets the folder's descriptor by reference for calls that
  // must tell the two files apart. replaced says whether the rename had already put the new text
  // in place.
  struct Case {
    const char* step;
    std::function<void(FileCalls&, int& folder_fd)> spoil;
    std::string error;
    bool replaced;  // the new content is in place nonetheless
  };
  // Sets errno and returns -1 like a failed system call, so the reported text comes from errno.
  auto fail_with = [](int error_number) {
    errno = error_number;
    return -1;
  };
  const std::vector<Case> cases{
      {"temporary file",
       [&](FileCalls& c, int&) { c.make_temp = [&](char*) { return fail_with(ENOSPC); }; },
       "No space left on device (os error 28)", false},
      {"write",
       [&](FileCalls& c, int&) {
         c.write = [&](int, const void*, std::size_t) -> ssize_t { return fail_with(ENOSPC); };
       },
       "No space left on device (os error 28)", false},
      {"write of nothing",
       [](FileCalls& c, int&) { c.write = [](int, const void*, std::size_t) -> ssize_t {
         // A write that takes no bytes must be reported as its own error, not as success.
         return 0;
       }; },
       "write zero", false},
      {"flush", [&](FileCalls& c, int& folder) {
         // Only the temporary file's flush fails; the folder's goes to the real fsync.
         c.sync = [&](int fd) { return fd == folder ? ::fsync(fd) : fail_with(EIO); };
       },
       "Input/output error (os error 5)", false},
      {"close", [&](FileCalls& c, int& folder) {
         c.close = [&](int fd) {
           if (fd == folder) return ::close(fd);
           ::close(fd);
           // The descriptor was closed for real so none is leaked, and the close is then reported
           // as failed.
           return fail_with(EIO);
         };
       },
       "Input/output error (os error 5)", false},
      {"rename",
       [&](FileCalls& c, int&) { c.rename = [&](const char*, const char*) {
         return fail_with(EXDEV);
       }; },
       "Invalid cross-device link (os error 18)", false},
      {"open of the folder",
       [&](FileCalls& c, int&) { c.open_folder = [&](const char*) { return fail_with(EMFILE); }; },
       "Too many open files (os error 24)", true},
      {"flush of the folder", [&](FileCalls& c, int& folder) {
         // Here only the folder's flush fails, after the rename, so the new text is already in
         // place.
         c.sync = [&](int fd) { return fd == folder ? fail_with(EIO) : ::fsync(fd); };
       },
       "Input/output error (os error 5)", true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh folder with real calls, and the old file is written before the
    // step is spoiled.
    fs::remove_all(folder());
    files_ = FileCalls::system();
    save(tcp(), "old");
    const std::string before = read_text(file());
    // -2 matches no descriptor until the folder has actually been opened.
    int folder_fd = -2;
    c.spoil(files_, folder_fd);
    // The folder's descriptor is known once it is open.
    auto open_folder = files_.open_folder;
    // The wrapper keeps a copy of the possibly spoiled open_folder, so it calls that and not
    // itself. It records the descriptor for the sync and close cases.
    files_.open_folder = [&, open_folder](const char* path) {
      folder_fd = open_folder(path);
      return folder_fd;
    };
    auto saved = store().profile_save("new", "n", tcp(), std::nullopt);
    ASSERT_FALSE(saved.has_value()) << c.step << ": reported as saved";
    EXPECT_EQ(saved.error(), "保存配置档失败: " + c.error) << c.step;
    // The file differs from the old text only in the cases where the rename already happened.
    EXPECT_EQ(read_text(file()) != before, c.replaced) << c.step;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
      names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("profiles.json")) << c.step;
  }
}

// A save that fails after it has replaced keyring items puts the old passwords back: the user was
// told the save failed, so nothing of it may stay. Saving "a" stores its new password and moves
// the password that the file still holds for "b" into the keyring: two items replaced.
TEST_F(ProfileStoreTest, AFailedSaveLeavesEveryStoredPasswordAsItWas) {
  const std::string text =
      R"([{"id":"a","name":"n","config":{"kind":"mqtt","host":"h","port":1,"client_id":"c",)"
      R"("username":"u","password":"","clean_session":true}},)"
      R"({"id":"b","name":"n","config":{"kind":"mqtt","host":"h","port":1,"client_id":"c",)"
      R"("username":"u","password":"in file","clean_session":true}}])";
  // First the file write fails after both stores; then the store of b fails after the store of a.
  for (const bool file_fails : {true, false}) {
    const char* how = file_fails ? "file write" : "second store";
    // A fresh fake each round clears the items, calls and hooks of the previous round.
    secrets_ = FakeSecretStore{};
    secrets_.items = {{"a", "old-a"}, {"b", "old-b"}};
    put_file(text);
    files_ = FileCalls::system();
    if (file_fails) {
      files_.rename = [](const char*, const char*) {
        errno = ENOSPC;
        return -1;
      };
    } else {
      // on_call runs before each call's effect, so store_error is cleared for every call and set
      // only for the store of b.
      secrets_.on_call = [&](const std::string& call) {
        secrets_.store_error.reset();
        if (call == "store b") secrets_.store_error = "The collection is locked";
      };
    }
    auto saved = store().profile_save("a", "n", mqtt("new-a"), std::nullopt);
    ASSERT_FALSE(saved.has_value()) << how;
    // Both items hold their old values again, whichever step failed.
    EXPECT_EQ(secrets_.items, (std::map<std::string, std::string>{{"a", "old-a"}, {"b", "old-b"}}))
        << how;
    EXPECT_EQ(read_text(file()), text) << how;
  }
  // An item that a failed save added goes again.
  secrets_.on_call = nullptr;
  secrets_.store_error.reset();
  // The rename fails after the password of the new id c has been stored.
  files_.rename = [](const char*, const char*) {
    errno = ENOSPC;
    return -1;
  };
  ASSERT_FALSE(store().profile_save("c", "n", mqtt("new-c"), std::nullopt).has_value());
  EXPECT_FALSE(secrets_.items.contains("c"));
}

TEST_F(ProfileStoreTest, ItemsAreRemovedOnlyAfterTheFileNoLongerNeedsThem) {
  save(mqtt("pw"), "m");
  secrets_.on_call = [&](const std::string& call) {
    // When the item is removed, the file must already hold the TCP profile that no longer needs
    // it.
    if (call == "remove m")
      EXPECT_THAT(read_text(file()), HasSubstr("tcp_client")) << "item removed before the write";
  };
  save(tcp(), "m");  // same id, another kind: the item goes
  EXPECT_FALSE(secrets_.items.contains("m"));
  secrets_.on_call = nullptr;
  // After the kind change, an MQTT save with an empty password finds no item left and lists empty.
  save(mqtt(""), "m");
  EXPECT_EQ(password_of(list().at(0)), "");
}

TEST_F(ProfileStoreTest, EmptyPasswordRemovesTheItem) {
  save(mqtt("pw"), "m");
  save(mqtt(""), "m");
  EXPECT_FALSE(secrets_.items.contains("m"));
  EXPECT_EQ(password_of(list().at(0)), "");
}

TEST_F(ProfileStoreTest, ProfilesSharingAnIdKeepTheirPassword) {
  put_file(R"([{"id":"s","name":"mqtt","config":{"kind":"mqtt","host":"h","port":1,
                 "client_id":"c","username":"u","password":"","clean_session":true}},
              {"id":"s","name":"tcp","config":{"kind":"tcp_client","host":"h","port":2}}])");
  // The item for s belongs to the MQTT profile; the TCP profile with the same id must not make it
  // look unused.
  secrets_.items["s"] = "pw";
  // Saving an unrelated profile rewrites the file, and the item must survive that.
  save(tcp(), "other");
  EXPECT_EQ(secrets_.items.at("s"), "pw");
  EXPECT_EQ(password_of(list().at(0)), "pw");
}

TEST_F(ProfileStoreTest, AnItemThatCouldNotBeSeenIsNeverRemoved) {
  put_file(R"([{"id":"locked","name":"a","config":{"kind":"mqtt","host":"h","port":1,
                 "client_id":"c","username":"u","password":"","clean_session":true}},
              {"id":"failing","name":"b","config":{"kind":"mqtt","host":"h","port":1,
                 "client_id":"c","username":"u","password":"","clean_session":true}}])");
  secrets_.items = {{"locked", "pw1"}, {"failing", "pw2"}};
  secrets_.locked = {"locked"};
  secrets_.failing = {"failing"};
  // Listing shows the empty passwords of the file; saving must not take that for "no password".
  EXPECT_EQ(password_of(list().at(0)), "");
  // The save rewrites the file. Neither item's lookup succeeded, so neither may be taken as
  // unneeded.
  save(tcp(), "new");
  // Deleting another profile must not remove them either.
  ASSERT_TRUE(store().profile_delete("new").has_value());
  EXPECT_EQ(secrets_.items.size(), 2u);
  secrets_.locked.clear();
  secrets_.failing.clear();
  // Once the keyring answers, both passwords come back.
  const auto listed = list();
  EXPECT_EQ(password_of(listed.at(0)), "pw1");
  EXPECT_EQ(password_of(listed.at(1)), "pw2");
}

TEST_F(ProfileStoreTest, AnUnreachableServiceIsAskedOnceAndListingStillWorks) {
  std::string file_text = "[";
  for (int i = 0; i < 5; ++i) {
    // Builds five MQTT profiles, m0 to m4, each with an empty password in the file.
    file_text += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) +
                 R"(","name":"a","config":{"kind":"mqtt","host":"h","port":1,"client_id":"c",)"
                 R"("username":"u","password":"","clean_session":true}})";
  }
  put_file(file_text + "]");
  secrets_.unreachable = true;
  EXPECT_EQ(list().size(), 5u);
  // After the first lookup reports the service unreachable, the other four profiles are not asked
  // about.
  EXPECT_THAT(secrets_.calls, ElementsAre("lookup m0"));

  secrets_.calls.clear();
  save(tcp(), "t");  // nothing to store; nothing removed while the service is away
  // The one lookup is the only keyring call, so nothing was stored or removed.
  EXPECT_THAT(secrets_.calls, ElementsAre("lookup m0"));
  const std::string before = read_text(file());
  auto saved = store().profile_save("m9", "m", mqtt("pw"), std::nullopt);
  // Given up whole: neither the password in the clear nor the profile without it.
  EXPECT_EQ(saved.error(), "无法连接桌面的密钥环，密码未保存，配置档未更改: no bus");
  // The file is unchanged because the whole save was refused.
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(ProfileStoreTest, PasswordLeftInTheFileIsListedAndMovedToTheStoreOnTheNextSave) {
  put_file(R"([{"id":"old","name":"a","config":{"kind":"mqtt","host":"h","port":1,
                 "client_id":"c","username":"u","password":"legacy","clean_session":true}}])");
  // The password left in the file is listed as it is.
  EXPECT_EQ(password_of(list().at(0)), "legacy");
  EXPECT_TRUE(secrets_.calls.empty());  // a password in the file needs no lookup
  save(tcp(), "t");
  // The next save, even of another profile, moves it into the keyring.
  EXPECT_EQ(secrets_.items.at("old"), "legacy");
  EXPECT_THAT(read_text(file()), ::testing::Not(HasSubstr("legacy")));
  // It is still listed, now taken from the keyring.
  EXPECT_EQ(password_of(list().at(0)), "legacy");
}

TEST_F(ProfileStoreTest, DeleteRemovesTheItemAfterTheFile) {
  save(mqtt("pw"), "m");
  save(mqtt("pw2"), "n");
  secrets_.on_call = [&](const std::string& call) {
    // When m's item goes, the file must no longer contain the id m.
    if (call == "remove m") EXPECT_THAT(read_text(file()), ::testing::Not(HasSubstr("\"m\"")));
  };
  ASSERT_TRUE(store().profile_delete("m").has_value());
  EXPECT_FALSE(secrets_.items.contains("m"));
  // n's item is untouched.
  EXPECT_EQ(secrets_.items.at("n"), "pw2");
}

}  // namespace
}  // namespace tarnwick::profiles
