/*
 * Supplies per-thread xorshift32 numbers for FairTurns' start source and yield budget.
 */
#include "session/select.hpp"

#include <random>

namespace tarnwick::session {

std::uint32_t fair_random() {
  // xorshift32, seeded once per thread.
  thread_local std::uint32_t state = [] {
    std::uint32_t seed = std::random_device{}();
    // A zero state would keep xorshift at zero forever.
    return seed == 0 ? 0x9e3779b9u : seed;
  }();
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace tarnwick::session
