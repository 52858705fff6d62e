#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::shell {

// One file of the page's build output, kept as a single Brotli stream.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view mime;  // the content type it is served with
  std::span<const std::uint8_t> brotli;
};

struct AssetTable {
  std::span<const Asset> entries;
  // SHA-256 of the served script in base64, as a content-security-policy source: 'sha256-…'.
  std::string_view script_hash;
};

// The table generated at build time from the page's build output.
const AssetTable& embedded_assets();

// Looks a request path up the way the page expects: an empty path is the page shell; otherwise
// the path itself, the path with ".html", the path followed by "/index.html", and last the page
// shell, so every path of the private origin gets an answer. Null only for a table without
// "index.html".
const Asset* find_asset(const AssetTable& table, std::string_view path);

// Decompresses one entry; fails only on a corrupt stream.
std::expected<std::string, std::string> decode_asset(const Asset& asset);

// The content type for a file name, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace tarnwick::shell
