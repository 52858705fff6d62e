// Prints what the program itself carries, so the package test can hold the installed data files
// against it: `identity` gives name, identifier, version, description and author, one a line;
// `icon` writes the window icon's raw RGBA pixels.
#include "config/context.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  using namespace tarnwick::config;
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "identity") {
    const Identity identity = build_context().identity;
    for (const std::string* field : {&identity.product_name, &identity.identifier,
                                     &identity.version, &identity.description, &identity.author})
      std::printf("%s\n", field->c_str());
    return 0;
  }
  if (mode == "icon") {
    const Icon& icon = default_icon();
    std::printf("%d %d\n", icon.width, icon.height);
    return std::fwrite(icon.rgba.data(), 1, icon.rgba.size(), stdout) == icon.rgba.size() ? 0 : 1;
  }
  std::fprintf(stderr, "usage: program_identity identity|icon\n");
  return 2;
}
