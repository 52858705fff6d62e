/*
 * Looks up and unpacks entries of the generated asset table. find_asset turns a request path into
 * candidate keys and tries each with exact, a linear scan by path; decode_asset runs the Brotli
 * streaming decoder over one entry; mime_type_for picks a content type by file extension.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tarnwick::shell {

namespace {

// With duplicate paths in the table, the first entry wins.
const Asset* exact(const AssetTable& table, std::string_view key) {
  auto it = std::ranges::find(table.entries, key, &Asset::path);
  return it == table.entries.end() ? nullptr : &*it;
}

}  // namespace

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  // Keys carry one leading slash; requests may come with or without it.
  while (path.starts_with('/')) path.remove_prefix(1);
  // For "about" this tries "/about", "/about.html" and "/about/index.html", then falls back to
  // "/index.html"; "///" strips to empty and so asks for "/index.html" directly.
  if (path.empty()) path = "index.html";
  const std::string base = "/" + std::string(path);
  for (const std::string& key : {base, base + ".html", base + "/index.html"})
    if (const Asset* asset = exact(table, key)) return asset;
  return exact(table, "/index.html");
}

std::expected<std::string, std::string> decode_asset(const Asset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("brotli decoder could not be created");
  std::string out;
  std::size_t available_in = asset.brotli.size();
  const std::uint8_t* next_in = asset.brotli.data();
  // Each round decodes into this 64 KiB buffer and appends only the part filled, chunk.size()
  // minus available_out, so output of any size arrives in pieces.
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes left after the end of the stream count as corruption rather than being ignored.
      if (available_in != 0) return std::unexpected("trailing bytes after brotli stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was offered from the first call, so a request for more means the stream stops
    // early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected("truncated brotli stream");
    return std::unexpected(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

// The first matching suffix in table order wins, and matching is case-sensitive: "logo.PNG" gets
// application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view mime;
  };
  // Module scripts are refused unless served as JavaScript.
  static constexpr std::array kKinds{
      Kind{".html", "text/html"},        Kind{".js", "text/javascript"},
      Kind{".mjs", "text/javascript"},   Kind{".css", "text/css"},
      Kind{".png", "image/png"},         Kind{".svg", "image/svg+xml"},
      Kind{".json", "application/json"}, Kind{".ico", "image/x-icon"},
      Kind{".woff2", "font/woff2"},
  };
  for (const Kind& kind : kKinds)
    if (path.ends_with(kind.extension)) return kind.mime;
  return "application/octet-stream";
}

}  // namespace tarnwick::shell
