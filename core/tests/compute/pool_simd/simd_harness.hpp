#pragma once
// The differential harness of the SIMD back end: every SIMD executor is held
// to the CPU back end's bytes on random rasters of each layout it admits.
//
//   simd_harness::same_as_cpu(ops, raster, mode)
//       runs `ops` through the CPU pipeline and through the SIMD batch
//       executor on the same raster and mode (the effect generator restored
//       in between, so random effects draw the same values) and succeeds when
//       the two rasters and the generator states after them are equal, and
//       the SIMD run's telemetry holds an entry for every operation, none of
//       them "unsupported" or "cpu";
//   simd_harness::routed_same_as_cpu(ops, raster, mode)
//       the same through automatic routing with "simd" enabled, which must
//       choose the SIMD back end, run every operation there and record no
//       fallback;
//   simd_harness::every_tier_same_as_scalar_cpu(ops, raster, mode)
//       same_as_cpu with the SIMD run at every vector tier up to the
//       processor's (and at the scalar one), each against the CPU run on its
//       scalar twins (support::ScopedTierCap);
//   simd_harness::sweep(ops, layouts, options, &admitted)
//       same_as_cpu over random rasters of each layout of `layouts` that the
//       SIMD support test admits for ops[0], at widths 1..70 (two heights
//       each) and, unless options.large is false, once on a raster large
//       enough for the pool (more than 262,144 pixels); fails when no layout
//       is admitted, and reports the admitted ones in `admitted` when given;
//       with options.every_tier each run is every_tier_same_as_scalar_cpu.
//       `ops` is a list of records, or an OpsFor that makes them per layout
//       and raster (an operand of the raster's size, a table of its bands);
//   simd_harness::support_admits(ops)
//       the labels ("L8/-", "LA8/PA", "RGBA8/CMYK", ...) of the layouts whose
//       small raster the support test admits: compare it with the layouts
//       the kind should take, and sweep those (layouts_named).
//
// layouts() lists every storage and mode pairing a raster can carry. The
// suites that use the harness are named SimdDifferential*: ctest runs them a
// second time with one pool worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/backend_state.hpp"
#include "compute/dispatch/routing.hpp"
#include "compute/dispatch/runner.hpp"
#include "compute/effect_rng.hpp"
#include "compute/engine/simd_accept.hpp"
#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/simd_targets.hpp"

namespace simd_harness {

using mavrel::compute::ImageOp;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
using Mode = std::optional<std::string_view>;

struct Layout {
  DynamicTag tag;
  std::optional<std::string> mode;

  // "L8/-", "LA8/PA", "RGBA8/CMYK", "L16/I;16B", ...
  std::string label() const {
    static constexpr const char* STORAGE[] = {"L8",  "LA8",  "RGB8",  "RGBA8",  "L16",
                                              "LA16", "RGB16", "RGBA16", "RGB32F", "RGBA32F"};
    return std::string(STORAGE[static_cast<int>(tag)]) + "/" + (mode ? *mode : std::string("-"));
  }
};

inline const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {DynamicTag::ImageLuma8, std::nullopt},   {DynamicTag::ImageLuma8, "1"},
      {DynamicTag::ImageLuma8, "L"},            {DynamicTag::ImageLuma8, "P"},
      {DynamicTag::ImageLumaA8, std::nullopt},  {DynamicTag::ImageLumaA8, "LA"},
      {DynamicTag::ImageLumaA8, "PA"},          {DynamicTag::ImageLumaA8, "La"},
      {DynamicTag::ImageRgb8, std::nullopt},    {DynamicTag::ImageRgb8, "RGB"},
      {DynamicTag::ImageRgb8, "HSV"},           {DynamicTag::ImageRgb8, "YCbCr"},
      {DynamicTag::ImageRgb8, "LAB"},           {DynamicTag::ImageRgba8, std::nullopt},
      {DynamicTag::ImageRgba8, "RGBA"},         {DynamicTag::ImageRgba8, "RGBa"},
      {DynamicTag::ImageRgba8, "RGBX"},         {DynamicTag::ImageRgba8, "CMYK"},
      {DynamicTag::ImageRgba8, "I"},            {DynamicTag::ImageRgba8, "F"},
      {DynamicTag::ImageLuma16, std::nullopt},  {DynamicTag::ImageLuma16, "I;16"},
      {DynamicTag::ImageLuma16, "I;16B"},       {DynamicTag::ImageLuma16, "I;16L"},
      {DynamicTag::ImageLuma16, "I;16N"},       {DynamicTag::ImageLumaA16, std::nullopt},
      {DynamicTag::ImageRgb16, std::nullopt},   {DynamicTag::ImageRgba16, std::nullopt},
      {DynamicTag::ImageRgb32F, std::nullopt},  {DynamicTag::ImageRgba32F, std::nullopt},
  };
  return all;
}

// A raster of `tag` whose samples are a fixed pseudo-random sequence per
// seed (float samples in [0, 1]).
inline DynamicImage random_raster(DynamicTag tag, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  return pool_cpu_test::patterned(tag, w, h, seed);
}

// A Convert record to `target`.
inline ImageOp convert_to(mavrel::image::ImageMode target) {
  ImageOp::Convert c;
  c.target = target;
  return ImageOp(c);
}

// A shared native record of `pixels` carrying the layout's mode (none: the
// storage's own), as an operand, source or mask of a record.
inline mavrel::compute::SharedImage operand_image(DynamicImage pixels, const Layout& layout) {
  return pool_cpu_test::shared_native(std::move(pixels), layout.mode);
}

// An operand in the raster's storage, size and mode with other samples.
inline mavrel::compute::SharedImage operand_like(const Layout& layout, const DynamicImage& image,
                                                 std::uint32_t seed = 99) {
  return operand_image(random_raster(image.tag(), image.width(), image.height(), seed), layout);
}

// Label lists: `all` without the labels of `removed`, in the order of `all`.
inline std::vector<std::string> labels_without(const std::vector<std::string>& all,
                                               const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  for (const auto& l : all) {
    if (std::find(removed.begin(), removed.end(), l) == removed.end()) out.push_back(l);
  }
  return out;
}

// The layouts of the channel operations (and of the filters' Colour set).
inline const std::vector<std::string>& colour_labels() {
  static const std::vector<std::string> labels = {
      "L8/-",     "L8/1",     "L8/L",       "L8/P",    "LA8/-",      "LA8/LA",     "LA8/PA",     "RGB8/-",
      "RGB8/RGB", "RGB8/HSV", "RGB8/YCbCr", "RGBA8/-", "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX", "RGBA8/CMYK"};
  return labels;
}

// The effect generator's state, read and set under its lock.
inline std::uint32_t rng_state() {
  auto lock = mavrel::compute::lock_effect_rng();
  return lock ? lock->state() : 0;
}
inline void set_rng_state(std::uint32_t state) {
  auto lock = mavrel::compute::lock_effect_rng();
  if (lock) lock->set_state(state);
}

// Telemetry on for the calling thread while the object lives.
class TelemetryOn {
 public:
  TelemetryOn() : previous_(mavrel::compute::set_pipeline_telemetry(true)) { (void)mavrel::compute::take_pipeline_telemetry(); }
  ~TelemetryOn() { mavrel::compute::set_pipeline_telemetry(previous_); }
  TelemetryOn(const TelemetryOn&) = delete;
  TelemetryOn& operator=(const TelemetryOn&) = delete;

 private:
  bool previous_;
};

// "simd" active for automatic routing while the object lives (the active set
// as it was afterwards).
class SimdEnabled {
 public:
  SimdEnabled() {
    auto was = mavrel::compute::backend_enabled("simd");
    was_enabled_ = was && *was;
    (void)mavrel::compute::enable_backend("simd");
  }
  ~SimdEnabled() {
    if (!was_enabled_) (void)mavrel::compute::disable_backend("simd");
  }
  SimdEnabled(const SimdEnabled&) = delete;
  SimdEnabled& operator=(const SimdEnabled&) = delete;

 private:
  bool was_enabled_ = false;
};

// One finished telemetry entry.
struct EntryView {
  std::string operation;
  std::string path;
  std::uint64_t vector_blocks = 0;
  std::uint64_t scalar_tail = 0;
  std::uint64_t handoffs = 0;
};

// The entries of a telemetry value ({"operation_telemetry": [...]} or a full
// record).
inline std::vector<EntryView> entries_of(const mavrel::compute::TelemetryValue& v) {
  std::vector<EntryView> out;
  if (v.is_none()) return out;
  for (const auto& item : *v.as_dict()) {
    if (item.key != "operation_telemetry") continue;
    for (const auto& e : *item.value.as_list()) {
      EntryView view;
      for (const auto& field : *e.as_dict()) {
        if (field.key == "operation") view.operation = *field.value.as_str();
        if (field.key == "path") view.path = *field.value.as_str();
        if (field.key == "vector_block_count") view.vector_blocks = *field.value.as_int();
        if (field.key == "scalar_tail_count") view.scalar_tail = *field.value.as_int();
        if (field.key == "handoff_count") view.handoffs = *field.value.as_int();
      }
      out.push_back(view);
    }
  }
  return out;
}

// A field of a full telemetry record, or null.
inline const mavrel::compute::TelemetryValue* record_field(const mavrel::compute::TelemetryValue& v,
                                                           std::string_view key) {
  if (v.is_none()) return nullptr;
  for (const auto& item : *v.as_dict()) {
    if (item.key == key) return &item.value;
  }
  return nullptr;
}

// The index of the first sample byte where two rasters differ, with their
// shapes, for a failure message.
inline std::string describe_difference(const DynamicImage& cpu, const DynamicImage& simd) {
  std::string text = "cpu tag " + std::to_string(static_cast<int>(cpu.tag())) + " " + std::to_string(cpu.width()) +
                     "x" + std::to_string(cpu.height()) + ", simd tag " + std::to_string(static_cast<int>(simd.tag())) +
                     " " + std::to_string(simd.width()) + "x" + std::to_string(simd.height());
  const auto a = cpu.as_bytes();
  const auto b = simd.as_bytes();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      return text + ", first difference at byte " + std::to_string(i) + ": cpu " + std::to_string(a[i]) + ", simd " +
             std::to_string(b[i]);
    }
  }
  return text + ", lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

inline std::string describe_run(std::span<const ImageOp> ops, const DynamicImage& image, Mode mode) {
  std::string text = "[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::string(mavrel::compute::op_kind_name(ops[i].kind()));
  }
  return text + "] on tag " + std::to_string(static_cast<int>(image.tag())) + " " + std::to_string(image.width()) +
         "x" + std::to_string(image.height()) + " mode " + (mode ? std::string(*mode) : std::string("-"));
}

// An entry path that shows the operation ran on the SIMD back end.
inline bool simd_path(const std::string& path) { return path != "unsupported" && path != "cpu"; }

// same_as_cpu with the CPU run capped at `cpu_tier` and the SIMD run at
// `simd_tier` (none: the processor's widest).
inline ::testing::AssertionResult same_as_cpu_capped(std::span<const ImageOp> ops, const DynamicImage& image,
                                                     Mode mode, std::optional<mavrel::support::SimdTier> cpu_tier,
                                                     std::optional<mavrel::support::SimdTier> simd_tier) {
  using namespace mavrel::compute;
  using mavrel::support::ScopedTierCap;
  const auto widest = mavrel::support::detected_tier();
  const std::uint32_t rng = rng_state();
  std::optional<mavrel::CoreResult<DynamicImage>> cpu;
  {
    ScopedTierCap cap(cpu_tier.value_or(widest));
    cpu = pool_cpu::run_cpu_pipeline(ops, image, mode);
  }
  const std::uint32_t cpu_rng = rng_state();
  set_rng_state(rng);
  TelemetryOn on;
  reset_operation_telemetry();
  std::optional<mavrel::CoreResult<DynamicImage>> simd_run;
  {
    ScopedTierCap cap(simd_tier.value_or(widest));
    simd_run = pool_simd::run_simd_pipeline(ops, image, mode);
  }
  const mavrel::CoreResult<DynamicImage>& simd = *simd_run;
  const std::vector<EntryView> entries = entries_of(take_pipeline_telemetry());
  (void)take_resource_record();
  const std::uint32_t simd_rng = rng_state();
  std::string run = describe_run(ops, image, mode);
  if (simd_tier) run += " at " + std::string(mavrel::support::tier_name(*simd_tier));
  if (!simd) return ::testing::AssertionFailure() << run << ": SIMD failed: " << simd.error().text();
  if (!*cpu) return ::testing::AssertionFailure() << run << ": CPU failed: " << cpu->error().text();
  if (!(**cpu == *simd)) return ::testing::AssertionFailure() << run << ": " << describe_difference(**cpu, *simd);
  if (cpu_rng != simd_rng) return ::testing::AssertionFailure() << run << ": the generators differ afterwards";
  if (entries.size() < ops.size()) {
    return ::testing::AssertionFailure() << run << ": " << entries.size() << " telemetry entries";
  }
  for (const EntryView& e : entries) {
    if (!simd_path(e.path)) return ::testing::AssertionFailure() << run << ": " << e.operation << " path " << e.path;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_as_cpu(std::span<const ImageOp> ops, const DynamicImage& image, Mode mode) {
  return same_as_cpu_capped(ops, image, mode, std::nullopt, std::nullopt);
}

// The SIMD run at every tier up to the processor's, each against the CPU on
// its scalar twins.
inline ::testing::AssertionResult every_tier_same_as_scalar_cpu(std::span<const ImageOp> ops,
                                                                const DynamicImage& image, Mode mode) {
  using mavrel::support::SimdTier;
  for (int t = 0; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    if (auto r = same_as_cpu_capped(ops, image, mode, SimdTier::Scalar, static_cast<SimdTier>(t)); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult routed_same_as_cpu(std::span<const ImageOp> ops, const DynamicImage& image,
                                                     Mode mode) {
  using namespace mavrel::compute;
  const std::uint32_t rng = rng_state();
  auto cpu = pool_cpu::run_cpu_pipeline(ops, image, mode);
  set_rng_state(rng);
  SimdEnabled simd_on;
  TelemetryOn on;
  auto route = route_pipeline(ops, std::nullopt);
  const std::string run = describe_run(ops, image, mode);
  if (!route) return ::testing::AssertionFailure() << run << ": routing failed: " << route.error().text();
  if (route->backend != BackendKind::Simd) return ::testing::AssertionFailure() << run << ": not routed to SIMD";
  auto simd = run_pipeline_on_backend(*route, ops, image, mode);
  const TelemetryValue record = take_pipeline_telemetry();
  if (!simd) return ::testing::AssertionFailure() << run << ": SIMD failed: " << simd.error().text();
  if (!cpu) return ::testing::AssertionFailure() << run << ": CPU failed: " << cpu.error().text();
  if (!(*cpu == *simd)) return ::testing::AssertionFailure() << run << ": " << describe_difference(*cpu, *simd);
  const TelemetryValue* actual = record_field(record, "actual_backend");
  if (actual == nullptr || *actual->as_str() != "simd") return ::testing::AssertionFailure() << run << ": not run on SIMD";
  const TelemetryValue* reason = record_field(record, "fallback_reason");
  if (reason == nullptr || !reason->is_none()) {
    return ::testing::AssertionFailure() << run << ": fallback " << (reason ? *reason->as_str() : "?");
  }
  for (const EntryView& e : entries_of(record)) {
    if (!simd_path(e.path)) return ::testing::AssertionFailure() << run << ": " << e.operation << " path " << e.path;
  }
  return ::testing::AssertionSuccess();
}

struct SweepOptions {
  std::uint32_t max_width = 70;
  std::vector<std::uint32_t> heights = {1, 3};
  bool large = true;  // one raster above the pool's threshold per admitted layout
  std::uint32_t seed = 1;
  // Each SIMD run at every tier up to the processor's, against the CPU on
  // its scalar twins (every_tier_same_as_scalar_cpu).
  bool every_tier = false;
};

// The records to run for a layout and a raster of it (most tests ignore
// both and return fixed records).
using OpsFor = std::function<std::vector<ImageOp>(const Layout&, const DynamicImage&)>;

inline OpsFor fixed_ops(std::vector<ImageOp> ops) {
  return [ops = std::move(ops)](const Layout&, const DynamicImage&) {
    std::vector<ImageOp> copy;
    for (const ImageOp& op : ops) copy.push_back(op);
    return copy;
  };
}

// The labels of the layouts among `candidates` (all by default) whose random
// w × h raster the SIMD support test admits for the first record.
inline std::vector<std::string> support_admits(const OpsFor& ops, std::span<const Layout> candidates = layouts(),
                                               std::uint32_t w = 8, std::uint32_t h = 3) {
  std::vector<std::string> out;
  std::uint32_t seed = 7;
  for (const Layout& layout : candidates) {
    const DynamicImage image = random_raster(layout.tag, w, h, ++seed);
    const Mode mode = layout.mode ? Mode(*layout.mode) : Mode();
    if (mavrel::compute::simd_supports_op(image, ops(layout, image).front(), mode)) out.push_back(layout.label());
  }
  return out;
}

// The layouts of `labels`, in the order of layouts().
inline std::vector<Layout> layouts_named(const std::vector<std::string>& labels) {
  std::vector<Layout> out;
  for (const Layout& layout : layouts()) {
    if (std::find(labels.begin(), labels.end(), layout.label()) != labels.end()) out.push_back(layout);
  }
  return out;
}

inline ::testing::AssertionResult sweep(const OpsFor& ops, std::span<const Layout> candidates,
                                        const SweepOptions& options = {},
                                        std::vector<std::string>* admitted = nullptr) {
  using namespace mavrel::compute;
  std::size_t count = 0;
  std::uint32_t seed = options.seed;
  for (const Layout& layout : candidates) {
    const Mode mode = layout.mode ? Mode(*layout.mode) : Mode();
    bool any = false;
    auto one = [&](std::uint32_t w, std::uint32_t h) -> ::testing::AssertionResult {
      const DynamicImage image = random_raster(layout.tag, w, h, ++seed);
      const std::vector<ImageOp> records = ops(layout, image);
      if (!simd_supports_op(image, records.front(), mode)) return ::testing::AssertionSuccess();
      any = true;
      if (options.every_tier) return every_tier_same_as_scalar_cpu(records, image, mode);
      return same_as_cpu(records, image, mode);
    };
    for (std::uint32_t w = 1; w <= options.max_width; ++w) {
      for (std::uint32_t h : options.heights) {
        if (auto r = one(w, h); !r) return r;
      }
    }
    if (any && options.large) {
      if (auto r = one(723, 365); !r) return r;
    }
    if (any) {
      ++count;
      if (admitted != nullptr) admitted->push_back(layout.label());
    }
  }
  if (count == 0) return ::testing::AssertionFailure() << "no layout admitted";
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sweep(const std::vector<ImageOp>& ops, std::span<const Layout> candidates,
                                        const SweepOptions& options = {},
                                        std::vector<std::string>* admitted = nullptr) {
  return sweep(fixed_ops([&] {
                 std::vector<ImageOp> copy;
                 for (const ImageOp& op : ops) copy.push_back(op);
                 return copy;
               }()),
               candidates, options, admitted);
}

}  // namespace simd_harness
