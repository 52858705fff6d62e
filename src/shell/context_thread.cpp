#include "shell/context_thread.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <pthread.h>
#include <string.h>

namespace tarnwick::shell {

std::string os_error_text(int error) {
  // The C locale keeps the text the same whatever the desktop's language.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return fmt::format("{} (os error {})", strerror_l(error, c_locale), error);
}

namespace detail {

namespace {

struct Start {
  const char* name;
  void (*body)(void*);
  void* arg;
};

void* thread_main(void* raw) {
  auto* start = static_cast<Start*>(raw);
  pthread_setname_np(pthread_self(), start->name);
  start->body(start->arg);
  return nullptr;
}

}  // namespace

int run_joined(std::size_t stack_bytes, const char* name, void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return error;
  int error = pthread_attr_setstacksize(&attr, stack_bytes);
  Start start{name, body, arg};
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (error != 0) return error;
  pthread_join(thread, nullptr);
  return 0;
}

}  // namespace detail

}  // namespace tarnwick::shell
