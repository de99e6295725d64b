#include "ops/quantize/max_coverage.hpp"

#include <algorithm>
#include <cmath>

namespace mavrel::ops::quantize {

std::pair<std::vector<std::uint8_t>, std::vector<Color>> max_coverage_quantize(std::span<const std::uint8_t> rgb,
                                                                               std::uint64_t count_in,
                                                                               std::int32_t kmeans) {
  const std::size_t count = count_in == 0 ? 1 : (count_in > 256 ? 256 : static_cast<std::size_t>(count_in));
  const std::vector<Color> pixels = colors_from_bytes(rgb);
  const std::size_t n = pixels.size();
  if (n == 0) return {{}, {Color{0, 0, 0}}};
  if (std::all_of(pixels.begin(), pixels.end(), [&](const Color& c) { return c == pixels[0]; })) {
    return {std::vector<std::uint8_t>(n, 0), std::vector<Color>(count, pixels[0])};
  }

  std::array<std::uint64_t, 3> sums{};
  for (const Color& c : pixels) {
    for (int i = 0; i < 3; ++i) sums[i] += c[i];
  }
  Color mean{};
  for (int i = 0; i < 3; ++i) {
    const double v = std::min(255.0, std::max(0.0, static_cast<double>(sums[i]) / static_cast<double>(n) + 0.5));
    mean[i] = static_cast<std::uint8_t>(v);
  }

  // Every distinct colour once, valued by its distance to the nearest chosen entry.
  ColorIndexMap distinct(pixels);
  for (std::size_t p = 0; p < n; ++p) {
    const auto pi = static_cast<std::uint32_t>(p);
    if (!distinct.get(pi).first) distinct.insert(pi, 0xFFFF'FFFFu);
  }

  std::vector<Color> palette(count);
  for (std::size_t l = 0; l < count; ++l) {
    const Color prev = l == 0 ? mean : palette[l - 1];
    Color candidate = pixels[0];
    std::uint32_t best = 0;
    distinct.for_each([&](std::uint32_t pixel, std::uint32_t& value) {
      const Color& c = pixels[pixel];
      const std::uint32_t d = color_distance(prev, c);
      value = l == 1 ? d : std::min(value, d);
      if (value > best) {
        candidate = c;
        best = value;
      }
    });
    palette[l] = candidate;
  }

  const PaletteNeighbours rows(palette, /*include_self=*/true);
  std::vector<std::uint32_t> indices(n, 0);
  ColorIndexMap cache(pixels);
  for (std::size_t p = 0; p < n; ++p) {
    const auto pi = static_cast<std::uint32_t>(p);
    const auto [found, stored] = cache.get(pi);
    if (found) {
      indices[p] = stored;
      continue;
    }
    indices[p] = rows.search(palette, pixels[p], 0);
    cache.insert(pi, indices[p]);
  }

  if (kmeans != 0) kmeans_refine(pixels, palette, indices, static_cast<std::uint32_t>(kmeans) - 1u);

  std::vector<std::uint8_t> out(n);
  for (std::size_t p = 0; p < n; ++p) out[p] = static_cast<std::uint8_t>(indices[p]);
  return {std::move(out), std::move(palette)};
}

}  // namespace mavrel::ops::quantize
