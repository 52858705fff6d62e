// Any text as the content of profiles.json. A list the reader takes must be written back to a
// text that reads as the same list: every save rewrites the whole file from what was read.

#include "common/fuzz_input.hpp"
#include "model/payloads.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto profiles = read_profiles_file(fuzz::as_text(data, size));
  if (!profiles) return 0;
  const auto again = read_profiles_file(write_profiles_file(*profiles));
  fuzz::require(again.has_value(), "a written profile file reads back");
  fuzz::require(*again == *profiles, "a written profile file reads back the same");
  return 0;
}
