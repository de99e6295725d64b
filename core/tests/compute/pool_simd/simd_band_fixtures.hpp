#pragma once
// What the compositing and band tests of the SIMD back end share: one run
// of a record through the SIMD batch executor with its telemetry entry, the
// refusal and count checks, and the label list of the band-write layouts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "compute/pool_simd/simd_harness.hpp"

namespace simd_bands_test {

using namespace simd_harness;

// The result of one record and the telemetry entry of its operation.
struct Ran {
  DynamicImage image;
  EntryView entry;
};

inline Ran run_one(const ImageOp& op, const DynamicImage& image, Mode mode) {
  const std::vector<ImageOp> ops = {op};
  TelemetryOn on;
  mavrel::compute::reset_operation_telemetry();
  auto out = mavrel::compute::pool_simd::run_simd_pipeline(ops, image, mode);
  const auto entries = entries_of(mavrel::compute::take_pipeline_telemetry());
  if (!out) throw std::runtime_error(out.error().text());
  if (entries.empty()) throw std::runtime_error("no telemetry entry");
  return {std::move(*out), entries.back()};
}

// The executor's refusal with the unsupported text of `name`.
inline void expect_refused(const mavrel::CoreResult<DynamicImage>& r, const std::string& name,
                           const std::string& context) {
  ASSERT_FALSE(r) << context;
  EXPECT_EQ(r.error().kind(), mavrel::CoreError::Kind::NotImplementedError) << context;
  EXPECT_EQ(r.error().message(), "SIMD " + name + " is unsupported for the validated image layout/parameters")
      << context;
}

inline void expect_counts(const Ran& r, const std::string& path, std::uint64_t blocks, std::uint64_t tail,
                          const std::string& context) {
  EXPECT_EQ(r.entry.path, path) << context;
  EXPECT_EQ(r.entry.vector_blocks, blocks) << context;
  EXPECT_EQ(r.entry.scalar_tail, tail) << context;
}

// The channel operations' layouts plus "I" and "F" in four-byte storage.
inline std::vector<std::string> band_write_labels() {
  std::vector<std::string> l = colour_labels();
  l.push_back("RGBA8/I");
  l.push_back("RGBA8/F");
  return l;
}

}  // namespace simd_bands_test
