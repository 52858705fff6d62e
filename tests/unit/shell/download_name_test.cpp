/*
 * Checks three helpers for downloads. download_base_name cuts a suggested name down to its last
 * path piece, strips control characters and falls back to "download". free_download_path picks a
 * name that is not yet taken in a folder. is_own_blob accepts only blob URLs of the app's origin
 * that carry a path. A fixture gives each path test a fresh temporary folder.
 */
#include "shell/download_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace tarnwick::shell {
namespace {

struct NameCase {
  std::string suggested;
  std::string expected;
};

class DownloadBaseName : public testing::TestWithParam<NameCase> {};

TEST_P(DownloadBaseName, KeepsOnlyTheLastPieceWithoutControls) {
  EXPECT_EQ(download_base_name(GetParam().suggested), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DownloadBaseName,
    testing::Values(NameCase{"TCP client 1.txt", "TCP client 1.txt"},
                    NameCase{"../../.bashrc", ".bashrc"}, NameCase{"/etc/passwd", "passwd"},
                    NameCase{"dir\\..\\evil.txt", "evil.txt"}, NameCase{"a\nb\tc\x7f.txt", "abc.txt"},
                    NameCase{"x\xc2\x85y.txt", "xy.txt"}, NameCase{"温度 1.txt", "温度 1.txt"},
                    NameCase{"logs/", "download"}, NameCase{"..", "download"},
                    NameCase{".", "download"}, NameCase{"", "download"},
                    NameCase{"\x01\x02", "download"}));

class FreeDownloadPath : public testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so concurrent runs and separate
    // tests never share it. Any folder left over from an earlier run is removed first.
    folder_ = std::filesystem::temp_directory_path() /
              ("tarnwick-download-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }
  std::filesystem::path folder_;
};

TEST_F(FreeDownloadPath, UsesTheNameWhileItIsFree) {
  EXPECT_EQ(free_download_path(folder_, "log.txt"), folder_ / "log.txt");
}

// Counting starts at (1) and skips numbers already taken, putting the number before the extension.
// A name that starts with a dot, or has no dot at all, gets the suffix at its end.
TEST_F(FreeDownloadPath, CountsUpPastTakenNamesBeforeTheExtension) {
  touch("log.txt");
  touch("log (1).txt");
  EXPECT_EQ(free_download_path(folder_, "log.txt"), folder_ / "log (2).txt");
  touch(".profile");
  EXPECT_EQ(free_download_path(folder_, ".profile"), folder_ / ".profile (1)");
  touch("notes");
  EXPECT_EQ(free_download_path(folder_, "notes"), folder_ / "notes (1)");
}

TEST(IsOwnBlob, AcceptsOnlyBlobsOfThePagesOrigin) {
  EXPECT_TRUE(is_own_blob("blob:tarnwick://localhost/5f1c-22"));
  EXPECT_FALSE(is_own_blob("tarnwick://localhost/index.html"));
  // Without a path after the origin, even the app's own origin is refused.
  EXPECT_FALSE(is_own_blob("blob:tarnwick://localhost"));
  EXPECT_FALSE(is_own_blob("blob:tarnwick://localhost.evil/x"));
  EXPECT_FALSE(is_own_blob("blob:https://example.com/x"));
  EXPECT_FALSE(is_own_blob("blob:null/x"));
}

}  // namespace
}  // namespace tarnwick::shell
