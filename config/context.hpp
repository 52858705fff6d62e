#pragma once

#include "shell/assets.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::config {

struct Identity {
  std::string product_name;
  std::string identifier;  // also names the per-user folders
  std::string version;
  std::string description;
  std::string author;
};

struct WindowConfig {
  std::string label;
  std::string page;  // asset path of the page the window shows
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;  // and so maximizable: GTK maximizes any resizable window
  bool decorated = true;
  bool visible = true;
};

// What the page of one window may ask of the shell itself, besides the program's own commands
// (event listening needs no grant: the page keeps its listeners itself).
struct PermissionGrant {
  std::string window;
  bool set_title = false;  // retitle its window
};

struct Icon {
  static constexpr int kSize = 32;
  int width = kSize;
  int height = kSize;
  std::array<std::uint8_t, kSize * kSize * 4> rgba;  // straight (not premultiplied) alpha
};

// Everything the shell needs to open the program's window: built in, never read from a file.
struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::vector<PermissionGrant> permissions;
  Icon default_icon;
  const shell::AssetTable* assets = nullptr;
};

AppContext build_context();

// The icon given to a window that brings none of its own.
const Icon& default_icon();

}  // namespace tarnwick::config
