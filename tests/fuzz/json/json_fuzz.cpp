// Any text through the JSON reader. A text it takes must also pass the reader that checks a value
// without keeping it, and what the writer makes of the value, in either layout, must read back as
// the same value: the page and the profile file rely on both directions agreeing.

#include "common/fuzz_input.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto value = json::parse(text);

  json::TextReader checker(text);
  const bool checked = checker.skip_value().has_value() && checker.finish().has_value();
  fuzz::require(checked == value.has_value(), "skip_value agrees with parse");
  if (!value) return 0;

  for (const json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
    const auto again = json::parse(json::to_string(*value, layout));
    fuzz::require(again.has_value(), "the writer's text reads back");
    fuzz::require(*again == *value, "the writer's text reads back as the same value");
  }
  return 0;
}
