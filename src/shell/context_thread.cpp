/*
 * Runs a body on a named thread with the requested stack size and blocks until it returns, so all
 * of the body's effects are visible once this returns 0.
 */
#include "shell/context_thread.hpp"

#include <pthread.h>

namespace tarnwick::shell {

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
  // Start lives in this frame; the thread may read it only because the join below happens before
  // the frame ends.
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
