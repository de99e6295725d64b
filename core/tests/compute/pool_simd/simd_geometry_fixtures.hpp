#pragma once
// What the geometry suites of the SIMD back end share: the layout lists of
// the geometry kernels, and one record run through the SIMD batch executor
// with its telemetry entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compute/pool_simd/simd_harness.hpp"

namespace simd_geometry {

using namespace simd_harness;
using Labels = std::vector<std::string>;

inline const Labels& geometry_set() {
  static const Labels l = {"L8/-",      "L8/1",       "L8/L",       "L8/P",       "LA8/-",      "LA8/LA",
                           "LA8/PA",    "RGB8/-",     "RGB8/RGB",   "RGB8/HSV",   "RGB8/YCbCr", "RGBA8/-",
                           "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX", "RGBA8/CMYK", "RGBA8/I",    "RGBA8/F"};
  return l;
}
inline const Labels& i16_set() {
  static const Labels l = {"L16/-", "L16/I;16", "L16/I;16B", "L16/I;16L", "L16/I;16N"};
  return l;
}
inline Labels joined(const Labels& a, const Labels& b) {
  Labels out;
  for (const Layout& l : layouts()) {
    const std::string name = l.label();
    if (std::find(a.begin(), a.end(), name) != a.end() || std::find(b.begin(), b.end(), name) != b.end()) {
      out.push_back(name);
    }
  }
  return out;
}
inline Labels without(const Labels& all, const Labels& removed) { return labels_without(all, removed); }

// One SIMD run of `op` with its last telemetry entry (the one of the
// operation).
struct GeoRun {
  std::expected<DynamicImage, mavrel::CoreError> result;
  EntryView entry;
};

inline GeoRun run_geo(const ImageOp& op, const DynamicImage& image, Mode mode) {
  using namespace mavrel::compute;
  TelemetryOn on;
  reset_operation_telemetry();
  std::vector<ImageOp> ops;
  ops.push_back(op);
  auto out = pool_simd::run_simd_pipeline(ops, image, mode);
  const std::vector<EntryView> entries = entries_of(take_pipeline_telemetry());
  (void)take_resource_record();
  GeoRun run{std::move(out), {}};
  if (!entries.empty()) run.entry = entries.back();
  return run;
}

// A raster of `tag` with the given bytes.
inline DynamicImage raster_of(DynamicTag tag, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& bytes) {
  DynamicImage image = random_raster(tag, w, h, 1);
  auto out = image.as_bytes_mut();
  EXPECT_EQ(out.size(), bytes.size());
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), out.size()), out.begin());
  return image;
}

}  // namespace simd_geometry
