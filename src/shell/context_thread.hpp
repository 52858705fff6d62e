#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "system/os_error.hpp"

namespace tarnwick::shell {

// The generated application context is built on a thread of its own with a large stack, so a
// deep build never depends on the main thread's stack limit.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

using system::os_error_text;

namespace detail {
// Starts body(arg) on a joinable thread with the given stack and name, and joins it. Returns 0 or
// the error of the thread's creation.
int run_joined(std::size_t stack_bytes, const char* name, void (*body)(void*), void* arg);
}  // namespace detail

// Runs build on a new thread with the given stack and waits for it at once. Every failure is
// answered with the message start-up prints before it stops.
template <class F>
auto build_on_context_thread(F build, std::size_t stack_bytes = kContextStackBytes)
    -> std::expected<decltype(build()), std::string> {
  using T = decltype(build());
  struct Job {
    F build;
    std::optional<T> value;
  } job{std::move(build), std::nullopt};
  const int error = detail::run_joined(
      stack_bytes, "build-context",
      [](void* arg) {
        auto* job = static_cast<Job*>(arg);
        try {
          job->value.emplace(job->build());
        } catch (...) {
          // Left empty: reported below without a cause, as an abnormal end.
        }
      },
      &job);
  if (error != 0)
    return std::unexpected("unable to create thread with 8MiB stack: " + os_error_text(error));
  if (!job.value)
    return std::unexpected(
        std::string("failed to create the generated application context: "
                    "the building thread ended abnormally"));
  return std::move(*job.value);
}

}  // namespace tarnwick::shell
