#pragma once

#include "commands/dispatcher.hpp"
#include "json/value.hpp"

#include <expected>
#include <string>
#include <utility>

namespace tarnwick {

// The body of one command: takes its arguments out of `args` (parsed already) and answers exactly
// once. An in-place body answers before it returns; a task body is taken in on host.intake and
// may answer later, from whichever thread settles it. The host outlives every call.
using CommandBody = void (*)(CommandHost& host, const json::Value& args, AnswerFn answer);

// The success answer of a body whose result has a writer (to_json), or its failure text.
template <class T, class Write>
CommandAnswer answer_from(std::expected<T, std::string> result, Write&& write) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::forward<Write>(write)(*result);
}

// The answer of a body that gives nothing back: null.
inline CommandAnswer answer_from(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::string("null");
}

}  // namespace tarnwick
