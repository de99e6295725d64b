// A small tour of the native core, run by ./scripts/demo until the Python
// module carries the main job.
#include <cstdio>

#include "image/error.hpp"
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
