#include "app/run.hpp"

// The program takes no arguments; whatever is given changes nothing.
int main() {
  tarnwick::run();
  return 0;
}
