// A native-only smoke check of the core library, built with it and run by
// hand. The demo job itself (./scripts/demo) goes through the Python module:
// see scripts/demo.py.
#include <cstdio>

#include "support/error.hpp"
#include "support/pool.hpp"

int main() {
  using namespace mavrel;
  std::printf("mavrel native core demo\n");
  std::printf("pool workers: %zu\n", support::worker_count());
  const CoreError e = CoreError::UnidentifiedImageError("memory");
  std::printf("error text: %s\n", e.text().c_str());
  std::printf("error debug: %s\n", e.debug().c_str());
  return 0;
}
