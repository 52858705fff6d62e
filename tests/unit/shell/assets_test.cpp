/*
 * Checks the shell's asset table: path lookup with a fallback to /index.html, Brotli decoding that
 * refuses incomplete, corrupt or over-long streams, MIME types chosen by file extension, and
 * recognition of the app's own origin. A small fixture table drives the lookup cases. The
 * EmbeddedAssets tests check the table generated into the build against the UI build directory
 * named by TARNWICK_UI_DIST, byte for byte. They also check that the page shell names the table's
 * script and stylesheet, and that the table's script hash is the SHA-256 of the served script.
 */
#include "shell/assets.hpp"
#include "shell/origin.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace tarnwick::shell {
namespace {

namespace fs = std::filesystem;

// Brotli streams of "shell", "page" and "app" (compressed once with the brotli tool).
constexpr std::uint8_t kShell[] = {0x0f, 0x02, 0x80, 0x73, 0x68, 0x65, 0x6c, 0x6c, 0x03};
constexpr std::uint8_t kPage[] = {0x8f, 0x01, 0x80, 0x70, 0x61, 0x67, 0x65, 0x03};
constexpr std::uint8_t kApp[] = {0x0f, 0x01, 0x80, 0x61, 0x70, 0x70, 0x03};

// Several entries share one compressed body, because only their path and MIME type matter to
// lookup; in the lookup cases, every path with no match ends at /index.html.
const Asset kFixture[] = {
    {"/index.html", "text/html", kShell},
    {"/about.html", "text/html", kPage},
    {"/docs/index.html", "text/html", kPage},
    {"/assets/app.js", "text/javascript", kApp},
};
// The second field is the table's script hash; the lookup tests never read it.
const AssetTable kTable{kFixture, "'sha256-x'"};

// The path that is asked for, and the path of the entry that must come back.
struct Lookup {
  const char* path;
  const char* found;
};

class AssetLookup : public testing::TestWithParam<Lookup> {};

TEST_P(AssetLookup, FindsTheEntryOrThePageShell) {
  const Asset* asset = find_asset(kTable, GetParam().path);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->path, GetParam().found);
}

// The leading slash is optional, and /about gains ".html". The path /docs finds /docs/index.html.
// Each of these falls back to /index.html: a trailing slash (/docs/), a name that differs only in
// case (/assets/App.js), a directory with no index of its own (/assets) and an already suffixed
// name (/about.html.html).
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetLookup,
    testing::Values(Lookup{"", "/index.html"}, Lookup{"/", "/index.html"},
                    Lookup{"index.html", "/index.html"}, Lookup{"/index.html", "/index.html"},
                    Lookup{"/assets/app.js", "/assets/app.js"},
                    Lookup{"assets/app.js", "/assets/app.js"}, Lookup{"/about", "/about.html"},
                    Lookup{"/docs", "/docs/index.html"}, Lookup{"/docs/", "/index.html"},
                    Lookup{"/nothing/here", "/index.html"}, Lookup{"/assets/App.js", "/index.html"},
                    Lookup{"/assets", "/index.html"}, Lookup{"/about.html.html", "/index.html"}));

// This table has no /index.html entry and an empty script hash, so an unknown path gives nullptr
// instead of a fallback, while an exact entry is still found.
TEST(AssetLookup, TableWithoutPageShellFindsOnlyItsEntries) {
  const Asset entries[] = {{"/assets/app.js", "text/javascript", kApp}};
  const AssetTable table{entries, ""};
  EXPECT_EQ(find_asset(table, "/elsewhere"), nullptr);
  EXPECT_NE(find_asset(table, "/assets/app.js"), nullptr);
}

// decode_asset returns an expected-style value. It must fail on a stream cut after five bytes, on
// bytes that are not a stream at all, and on a complete stream that is followed by one extra byte,
// so the decoder has to notice input left over after the stream ends.
TEST(AssetDecoding, DecodesAndRefusesBrokenStreams) {
  EXPECT_EQ(decode_asset(kFixture[0]), "shell");
  const Asset truncated{"/x", "text/html", std::span(kShell).first(5)};
  EXPECT_FALSE(decode_asset(truncated).has_value());
  constexpr std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decode_asset({"/x", "text/html", garbage}).has_value());
  // Holds kShell followed by one zero byte, so the Brotli stream is whole but has trailing data.
  std::uint8_t trailing[sizeof kShell + 1];
  std::copy(std::begin(kShell), std::end(kShell), trailing);
  trailing[sizeof kShell] = 0;
  EXPECT_FALSE(decode_asset({"/x", "text/html", trailing}).has_value());
}

struct Kind {
  const char* path;
  const char* mime;
};

class MimeTypes : public testing::TestWithParam<Kind> {};

TEST_P(MimeTypes, ByExtension) {
  EXPECT_EQ(mime_type_for(GetParam().path), GetParam().mime);
}

// Only the extension decides the type; an extension with no known type, such as .bin, gives
// application/octet-stream.
INSTANTIATE_TEST_SUITE_P(Extensions, MimeTypes,
                         testing::Values(Kind{"/index.html", "text/html"},
                                         Kind{"/assets/index-x.js", "text/javascript"},
                                         Kind{"/assets/index-x.css", "text/css"},
                                         Kind{"/assets/tovik-x.png", "image/png"},
                                         Kind{"/assets/data.bin", "application/octet-stream"}));

struct Origin {
  const char* uri;
  bool own;
};

class OwnOrigin : public testing::TestWithParam<Origin> {};

TEST_P(OwnOrigin, OnlyThePrivateHost) {
  EXPECT_EQ(is_own_origin(GetParam().uri), GetParam().own);
}

// Accepted: the tarnwick scheme with the host exactly localhost, followed by nothing, a path or a
// query. Refused: a port, a longer host name, another scheme, an empty string, and the same text
// appearing later inside a data URI.
INSTANTIATE_TEST_SUITE_P(
    Uris, OwnOrigin,
    testing::Values(Origin{"tarnwick://localhost", true}, Origin{"tarnwick://localhost/", true},
                    Origin{"tarnwick://localhost/index.html", true},
                    Origin{"tarnwick://localhost?x=1", true},
                    Origin{"tarnwick://localhost.example/", false},
                    Origin{"tarnwick://localhost:8080/", false},
                    Origin{"tarnwick://localhostx/", false}, Origin{"tarnwick://elsewhere/", false},
                    Origin{"http://localhost/", false}, Origin{"about:blank", false},
                    Origin{"", false}, Origin{"data:text/html,tarnwick://localhost/", false}));

// Reads the whole file in binary mode, so no line endings are translated; if the file cannot be
// opened, the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file under the build output is recorded as "/" plus its generic relative path.
// That is the form of the table's entry paths, so at the end the two sets must be equal: no file
// is left out and no entry is extra.
TEST(EmbeddedAssets, AreTheBuildOutputByteForByte) {
  const fs::path dist = TARNWICK_UI_DIST;
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file())
      built.insert("/" + fs::relative(entry.path(), dist).generic_string());

  const AssetTable& table = embedded_assets();
  std::set<std::string> embedded;
  for (const Asset& asset : table.entries) {
    SCOPED_TRACE(std::string(asset.path));
    embedded.insert(std::string(asset.path));
    // Each entry must decode and equal the file at its path without the leading slash. Its MIME
    // type must match its extension, and its compressed body must be less than 16 bytes longer
    // than the decoded text.
    auto served = decode_asset(asset);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(*served, read_file(dist / std::string(asset.path).substr(1)));
    EXPECT_EQ(asset.mime, mime_type_for(asset.path));
    EXPECT_LT(asset.brotli.size(), served->size() + 16);
  }
  EXPECT_EQ(embedded, built);
  // The entry count is pinned as well, so any new build file makes this test fail until the
  // expected count is changed.
  EXPECT_EQ(table.entries.size(), 4u);
}

// The page shell is the entry that "/" resolves to. Every script and stylesheet path in the table
// must appear in its text, and exactly one entry may be a script. The shell must declare lang
// zh-CN and contain an empty root div, with no inline style element.
TEST(EmbeddedAssets, PageShellNamesTheScriptAndStylesheetOfTheTable) {
  const AssetTable& table = embedded_assets();
  const std::string shell = decode_asset(*find_asset(table, "/")).value();
  int scripts = 0;
  for (const Asset& asset : table.entries) {
    if (asset.mime == "text/javascript" || asset.mime == "text/css") {
      EXPECT_NE(shell.find(std::string(asset.path)), std::string::npos) << asset.path;
      // The comparison gives a bool, which adds 0 or 1, so only the JavaScript entries are
      // counted.
      scripts += asset.mime == "text/javascript";
    }
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_NE(shell.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(shell.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(shell.find("<style"), std::string::npos);
}

// The loop keeps the last JavaScript entry it meets; the previous test pins the number of scripts
// to one.
TEST(EmbeddedAssets, ScriptHashIsTheSha256OfTheServedScript) {
  const AssetTable& table = embedded_assets();
  const Asset* script = nullptr;
  for (const Asset& asset : table.entries)
    if (asset.mime == "text/javascript") script = &asset;
  ASSERT_NE(script, nullptr);
  const std::string served = decode_asset(*script).value();

  // The SHA-256 digest from GLib is 32 bytes. It is base64-encoded and wrapped as 'sha256-…', the
  // quoted form of a Content-Security-Policy hash source, and must equal the string that the table
  // stores.
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(served.data()), served.size());
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  // g_base64_encode returns newly allocated memory; it is copied into expected before g_free
  // releases it.
  gchar* base64 = g_base64_encode(digest, length);
  const std::string expected = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  EXPECT_EQ(table.script_hash, expected);
}

}  // namespace
}  // namespace tarnwick::shell
