// Build-time generator: compresses every file of the page's build output with Brotli and writes
// the C++ asset table that the program serves its page from.
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::fprintf(stderr, "brotli compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& script) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), script.size());
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  return source;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <page build folder> <output .cpp>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root));
  std::ranges::sort(files);

  std::vector<std::string> scripts;
  bool has_shell = false;
  std::ostringstream data;
  std::ostringstream table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string key = "/" + files[i].generic_string();
    const std::string content = read_file(root / files[i]);
    const std::string_view mime = tarnwick::shell::mime_type_for(key);
    const bool text = mime.starts_with("text/") || mime.ends_with("json") || mime.ends_with("xml");
    const std::string packed = compress(content, text);
    if (mime == "text/javascript") scripts.push_back(content);
    if (key == "/index.html") has_shell = true;

    data << "alignas(16) const std::uint8_t kData" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) data << "\n";
      data << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
    }
    data << "\n};\n";
    table << "    Asset{\"" << escaped(key) << "\", \"" << mime << "\", {kData" << i << ", "
          << packed.size() << "}},\n";
  }
  if (!has_shell || scripts.size() != 1) {
    std::fprintf(stderr, "%s: expected index.html and exactly one script, found %zu scripts\n",
                 argv[1], scripts.size());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the page's build output. Do not edit.\n"
         "#include \"shell/assets.hpp\"\n\n"
         "namespace tarnwick::shell {\n\nnamespace {\n\n"
      << data.str() << "\nconst Asset kAssets[] = {\n"
      << table.str() << "};\n\n}  // namespace\n\n"
      << "const AssetTable& embedded_assets() {\n"
         "  static const AssetTable table{kAssets, \""
      << script_hash(scripts.front())
      << "\"};\n  return table;\n}\n\n}  // namespace tarnwick::shell\n";

  std::ofstream file(argv[2], std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}
