/*
 * Builds each product table the first time it is requested and hands out all eight by reference,
 * so a YcbcrTables value copies no entries.
 */
#include "ops/tables/ycbcr_tables.hpp"

#include "support/checked.hpp"

namespace mavrel::ops::tables {
namespace {

YcbcrTable build_table(double c) {
  YcbcrTable local{};
  for (int v = 0; v < 256; ++v) {
    // For v = 255 and c = 0.299 this is 4879.68 + 0.5, stored as 4880.
    const double x = static_cast<double>(v) * c * 64.0 + 0.5;
    local[static_cast<std::size_t>(v)] = support::saturate_cast<std::int32_t>(x);
  }
  return local;
}

// One function-local static per table: each is its own run-once guard.
template <std::size_t I>
const YcbcrTable& table() {
  static const YcbcrTable t = build_table(YCBCR_COEFFICIENTS[I]);
  return t;
}

}  // namespace

YcbcrTables ycbcr_tables() {
  return YcbcrTables{table<0>(), table<1>(), table<2>(), table<3>(),
                     table<4>(), table<5>(), table<6>(), table<7>()};
}

}  // namespace mavrel::ops::tables
