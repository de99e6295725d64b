// The scalar twins of the nearest warps (the references every vector twin
// repeats) and the twin tables.
#include "compute/pool_cpu/ops/warp_nearest.hpp"

#include "compute/kernel_run.hpp"
#include "compute/pool_cpu/ops/warp_nearest_impl.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {

// Turns the pixel size, and for maps also the map kind, into template arguments once per row
// segment, so that the pixel loops are instantiated for constants. The tables set these scalar
// rows beside the vector ones, and the pick functions choose an entry and note its tier.
void fixed_row_scalar(const Source& s, const FixedWalk& k, const std::uint8_t* fill, std::uint8_t* row,
                      std::size_t x_begin, std::size_t x_end) {
  with_pixel(s.pixel,
             [&]<std::size_t P>() { fixed_pixels<P>(s, k.x, k.y, k.step_x, k.step_y, fill, row, x_begin, x_end); });
}

void map_row_scalar(const Source& s, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row,
                    std::size_t x_begin, std::size_t x_end) {
  with_kind(walk.map->kind, [&]<MapKind K>() {
    with_pixel(s.pixel, [&]<std::size_t P>() { map_pixels<K, P>(s, walk, fill, row, x_begin, x_end); });
  });
}

const support::Twins<FixedRow>& fixed_twins() {
  static const support::Twins<FixedRow> twins {
    .scalar = fixed_row_scalar,
#if MAVREL_X86_64
    .sse41 = fixed_row_sse41, .avx2 = fixed_row_avx2, .avx512 = fixed_row_avx512,
#endif
  };
  return twins;
}

const support::Twins<MapRow>& map_twins() {
  static const support::Twins<MapRow> twins {
    .scalar = map_row_scalar,
#if MAVREL_X86_64
    .sse41 = map_row_sse41, .avx2 = map_row_avx2, .avx512 = map_row_avx512,
#endif
  };
  return twins;
}

// Every call notes a run, so calling this per row would note one run per row.
support::Picked<FixedRow> pick_fixed() {
  const auto picked = fixed_twins().pick();
  note_kernel_run(picked.tier);
  return picked;
}

support::Picked<MapRow> pick_map() {
  const auto picked = map_twins().pick();
  note_kernel_run(picked.tier);
  return picked;
}

}  // namespace mavrel::compute::pool_cpu::warp_nearest
