#pragma once

#include "harness/harness_host.hpp"

#include <istream>

namespace tarnwick::harness {

// Reads one request per line until the end of input and hands each to the dispatcher:
//   {"id":1,"cmd":"profile_list","args":{...}}      arguments as a JSON value
//   {"id":2,"cmd":"session_send","args_text":"..."}  arguments as the raw text the page would send
// Each answer is one line, {"id":1,"ok":<result>} or {"id":1,"err":"<text>"}, written when the
// command finishes (task commands may overtake in-place ones). Returns once every answer due has
// been written.
void serve(HarnessHost& host, std::istream& in);

// The same on standard input, read on the session runtime rather than on the calling thread,
// which runs the in-place commands; falls back to serve(host, fallback) when standard input
// cannot be waited on (a regular file).
void serve_stdin(HarnessHost& host, std::istream& fallback);

}  // namespace tarnwick::harness
