#include "compute/materialized.hpp"

namespace mavrel::compute {

std::shared_ptr<MaterializedCache> new_materialized_cache() { return std::make_shared<MaterializedCache>(); }

CoreResult<SharedPixels> take_materialized(std::shared_ptr<MaterializedCache> cell) {
  if (!cell || !cell->is_filled()) {
    return std::unexpected(CoreError::InternalError("materialized image cache was unexpectedly empty"));
  }
  if (cell.use_count() == 1) {
    // Nobody else can reach the cell any more: hand its value over.
    return *cell->cell().take_filled();
  }
  return *cell->peek();
}

}  // namespace mavrel::compute
