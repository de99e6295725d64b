/*
 * Generates 256 x 256 linear and radial gradients and Mandelbrot images, and checks, edits and
 * describes 3D colour lookup tables. The image entry points validate their arguments, then may
 * offer the work to a vector generator through vector_path; an empty optional from it sends them
 * on to the scalar code, while an error ends the call. Scalar results are built as packed bytes
 * and turned into images by array::from_raw_bytes. Telemetry state lives in the compute layer and
 * is shared by both paths, so each clears it before a measured run and keeps its route spans
 * paired. The lookup table helpers touch none of this.
 */
#include "ops/module_fns.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "compute/backend_state.hpp"
#include "compute/telemetry.hpp"
#include "ops/array.hpp"
#include "ops/generate.hpp"
#include "raster/buffer.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::ops::module_fns {
namespace {

using Clock = std::chrono::steady_clock;
using compute::BackendKind;
using image::CoreImage;

constexpr std::uint32_t SIDE = 256;
// Widened before multiplying, so offsets and buffer sizes derived from it are computed in
// std::size_t.
constexpr std::size_t PIXELS = std::size_t{SIDE} * SIDE;

// `to` must not be earlier than `from`: a negative count would wrap to a huge unsigned value.
// Readings of the steady clock taken in order satisfy this.
std::uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// The active back ends, copied under the state lock.
CoreResult<compute::ActiveBackendSet> active_set() {
  auto guard = compute::lock_backend_state();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return compute::ActiveBackendSet(guard->active());
}

// What the vector path of a generator gives: an image, or none when the
// SIMD back end is not active or the generator declined.
using VectorResult = CoreResult<std::optional<CoreImage>>;

// Runs `generate` (returning CoreResult<DynamicImage>) as the vector path of
// operation `name` when the SIMD back end is active, with its telemetry.
template <class Generate>
VectorResult vector_path(std::string_view name, std::string_view mode, Generate&& generate) {
  // Read once, so the whole call follows one answer even if the setting changes while the
  // generator runs. With telemetry off the clock is not read.
  const bool telemetry = compute::pipeline_telemetry_enabled();
  const Clock::time_point route_start = telemetry ? Clock::now() : Clock::time_point{};
  auto active = active_set();
  if (!active) return std::unexpected(std::move(active.error()));
  // An empty optional inside a successful result means "use the scalar code". It is distinct from
  // the error above, which callers pass on.
  if (!active->contains(BackendKind::Simd)) return std::optional<CoreImage>();

  Clock::time_point run_start{};
  if (telemetry) {
    // Clears what an earlier operation left behind, so the counters taken after the run belong to
    // this one. run_start is read last, which puts this preparation in route_ns and not in
    // backend_ns.
    compute::reset_operation_telemetry();
    (void)compute::take_fallback_reason();
    (void)compute::take_resource_record();
    (void)compute::take_kernel_buffer_counter();
    compute::push_route_span(name);
    run_start = Clock::now();
  }
  CoreResult<raster::DynamicImage> raster = generate();
  std::uint64_t bytes = 0;
  if (raster) {
    // The size is noted here because the raster is moved away by the conversion at the end. It
    // stays 0 when the generator fails.
    bytes = raster->as_bytes().size();
    compute::pop_route_span();
  } else {
    compute::set_operation_path("unsupported");
    compute::pop_route_span();
  }
  // A run that declined or failed is recorded too, with no host buffer. For Mandelbrot this
  // happens before the scalar path resets the telemetry and makes a record of its own.
  if (telemetry) {
    const Clock::time_point run_end = Clock::now();
    const compute::KernelBufferCounter kernel = compute::take_kernel_buffer_counter();
    compute::PipelineTelemetry record;
    record.actual_backend = BackendKind::Simd;
    record.operation_count = 1;
    record.route_ns = nanoseconds_between(route_start, run_start);
    record.backend_ns = nanoseconds_between(run_start, run_end);
    compute::PipelineResourceCounters counters;
    counters.host_buffer_count = bytes > 0 ? 1 : 0;
    counters.host_buffer_bytes = bytes;
    counters.peak_live_host_bytes = bytes;
    counters.kernel_buffer_count = kernel.count;
    counters.kernel_buffer_bytes = kernel.bytes;
    record.resource = counters;
    compute::record_pipeline_telemetry(std::move(record));
  }
  if (!raster) {
    // A generator that declines hands the work to the scalar code.
    if (raster.error().kind() == CoreError::Kind::NotImplementedError) return std::optional<CoreImage>();
    return std::unexpected(std::move(raster.error()));
  }
  return std::optional<CoreImage>(generate::convert_generated_l8(std::move(*raster), mode));
}

// The samples of a 256 x 256 gradient in the storage of `code` (the mode
// code of check_gradient_mode), from the value g(x, y).
template <class Value>
raster::Samples<std::uint8_t> gradient_samples(std::uint8_t code, Value&& g) {
  // g must return values that fit the storage. Both callers give 0 to 255, so the narrowing in the
  // one-byte case loses nothing. Code 0 does not come here from those callers, which fill or copy
  // whole blocks for it.
  switch (code) {
    case 1: {  // one bit a pixel, most significant first, 32 bytes a row
      raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(PIXELS / 8);
      for (std::uint32_t y = 0; y < SIDE; ++y) {
        std::uint8_t* row = out.data() + std::size_t{y} * (SIDE / 8);
        for (std::uint32_t x = 0; x < SIDE; ++x) {
          // Bits are only ever set, so the buffer has to start zeroed. Any non-zero value counts
          // as on: for x = 10 the byte is 10 / 8 = 1 and the mask 0x80 >> 2 = 0x20. In the linear
          // gradient only row 0 stays clear.
          if (g(x, y) != 0) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
        }
      }
      return out;
    }
    case 2:
    case 3: {  // a little-endian 32-bit integer or float a pixel
      raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(PIXELS * 4);
      for (std::uint32_t y = 0; y < SIDE; ++y) {
        for (std::uint32_t x = 0; x < SIDE; ++x) {
          const std::uint32_t v = g(x, y);
          // Code 2 stores the integer itself, code 3 the bit pattern of the same value as a float.
          // A value of 1 gives the word 1 or 0x3F800000, and the latter is stored as the bytes 00
          // 00 80 3F.
          const std::uint32_t word = code == 2 ? v : std::bit_cast<std::uint32_t>(static_cast<float>(v));
          support::store_le32(out.data() + 4 * (std::size_t{y} * SIDE + x), word);
        }
      }
      return out;
    }
    default: {  // one byte a pixel
      raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(PIXELS);
      for (std::uint32_t y = 0; y < SIDE; ++y) {
        for (std::uint32_t x = 0; x < SIDE; ++x) out[std::size_t{y} * SIDE + x] = static_cast<std::uint8_t>(g(x, y));
      }
      return out;
    }
  }
}

CoreResult<CoreImage> scalar_linear(std::string_view mode, std::uint8_t code) {
  try {
    raster::Samples<std::uint8_t> samples;
    if (code == 0) {
      // Whole-row fills.
      samples = raster::uninit_samples<std::uint8_t>(PIXELS);
      // The value depends on the row alone, so row 0 is all 0 and row 255 all 255. The rows
      // together cover the whole uninitialised buffer.
      for (std::uint32_t y = 0; y < SIDE; ++y) std::memset(samples.data() + std::size_t{y} * SIDE, int(y), SIDE);
    } else {
      samples = gradient_samples(code, [](std::uint32_t, std::uint32_t y) { return y; });
    }
    return array::from_raw_bytes(mode, SIDE, SIDE, std::move(samples));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<CoreImage> scalar_radial(std::string_view mode, std::uint8_t code) {
  const auto& table = generate::RADIAL_GRADIENT_TABLE;
  try {
    raster::Samples<std::uint8_t> samples;
    if (code == 0) {
      samples = raster::uninit_samples<std::uint8_t>(PIXELS);
      // The table already has the one-byte row-major layout, so it is copied whole, overwriting
      // every uninitialised byte.
      std::memcpy(samples.data(), table.data(), PIXELS);
    } else {
      samples = gradient_samples(code, [&](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        return table[std::size_t{y} * SIDE + x];
      });
    }
    return array::from_raw_bytes(mode, SIDE, SIDE, std::move(samples));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// ---------------------------------------------------------------------------
// Mandelbrot, scalar

// The telemetry state of the scalar path, noted before the computation.
struct ScalarTelemetry {
  // While this is false the other fields keep their defaults and record_mandelbrot_cpu_telemetry
  // returns at once.
  bool on = false;
  // Set only when exactly one back end is active; with several, no single one can be named as
  // requested.
  std::optional<BackendKind> route_backend;
  std::optional<std::string> fallback_reason;
  Clock::time_point route_start{};
  Clock::time_point run_start{};
};

// Drops the state a declined vector attempt may have left, then opens the span that the caller
// must close. With CPU and SIMD both active there is a fallback reason but no route back end; with
// SIMD alone there are both; with CPU alone, only the route back end.
ScalarTelemetry begin_scalar_telemetry(Clock::time_point route_start) {
  ScalarTelemetry t;
  if (!compute::pipeline_telemetry_enabled()) return t;
  t.on = true;
  t.route_start = route_start;
  compute::reset_operation_telemetry();
  (void)compute::take_fallback_reason();
  (void)compute::take_resource_record();
  (void)compute::take_kernel_buffer_counter();
  auto active = active_set();  // a poisoned lock counts as no back end
  const compute::ActiveBackendSet set = active ? std::move(*active) : compute::ActiveBackendSet{};
  if (set.size() == 1) t.route_backend = *set.begin();
  if (std::any_of(set.begin(), set.end(), [](BackendKind k) { return k != BackendKind::Cpu; })) {
    t.fallback_reason = "eager EffectMandelbrot has no active non-CPU implementation";
  }
  compute::push_route_span("EffectMandelbrot");
  t.run_start = Clock::now();
  return t;
}

void record_mandelbrot_cpu_telemetry(ScalarTelemetry t, std::uint64_t pixels) {
  if (!t.on) return;
  // Read before the bookkeeping below, so that backend_ns covers the computation and not the
  // recording.
  const Clock::time_point run_end = Clock::now();
  compute::set_operation_path("cpu");
  compute::pop_route_span();
  const compute::KernelBufferCounter kernel = compute::take_kernel_buffer_counter();
  compute::PipelineTelemetry record;
  record.requested_backend = t.route_backend;
  record.actual_backend = BackendKind::Cpu;
  record.operation_count = 1;
  record.route_ns = nanoseconds_between(t.route_start, t.run_start);
  record.backend_ns = nanoseconds_between(t.run_start, run_end);
  record.fallback_reason = std::move(t.fallback_reason);
  compute::PipelineResourceCounters counters;
  counters.host_buffer_count = 1;
  // The image is one byte a pixel, so the pixel count is also the byte count.
  counters.host_buffer_bytes = pixels;
  counters.peak_live_host_bytes = pixels;
  counters.kernel_buffer_count = kernel.count;
  counters.kernel_buffer_bytes = kernel.bytes;
  record.resource = counters;
  compute::record_pipeline_telemetry(std::move(record));
}

CoreResult<CoreImage> scalar_mandelbrot(std::uint32_t width, std::uint32_t height,
                                        const std::array<double, 4>& extent, std::int32_t quality,
                                        Clock::time_point route_start) {
  ScalarTelemetry telemetry = begin_scalar_telemetry(route_start);
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit check.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > raster::MAX_PIXELS) {
    // The span was opened before the size was checked, so this early return has to close it.
    if (telemetry.on) {
      compute::set_operation_path("unsupported");
      compute::pop_route_span();
    }
    return std::unexpected(raster::pixel_limit_error(pixels));
  }
  const auto [x0, y0, x1, y1] = extent;
  // Dividing by width - 1 puts the first column on x0 and the last on x1: an extent of 0 to 4 over
  // 5 columns gives a step of 1.
  const double dx = (x1 - x0) / static_cast<double>(width - 1);
  const double dy = (y1 - y0) / static_cast<double>(height - 1);
  // Adding one after the cast to unsigned keeps the largest int32 quality from overflowing.
  const std::uint32_t q1 = static_cast<std::uint32_t>(quality) + 1;
  // The tolerance grows with the square of the quality: 100 gives 101 * 101 * 2^-45, about
  // 2.9e-10.
  const double eps = static_cast<double>(q1) * static_cast<double>(q1) * std::ldexp(1.0, -45);
  try {
    raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(static_cast<std::size_t>(pixels));
    compute::record_host_buffer(pixels);
    for (std::uint32_t i = 0; i < height; ++i) {
      // Coordinates are computed from the index, not by repeated addition, so rounding errors do
      // not build up across the image.
      const double ci = i * dy + y0;
      std::uint8_t* row = out.data() + std::size_t{i} * width;
      for (std::uint32_t j = 0; j < width; ++j) row[j] = generate::mandelbrot_point(j * dx + x0, ci, quality, eps);
    }
    auto image = array::from_raw_bytes("L", width, height, std::move(out));
    if (image) record_mandelbrot_cpu_telemetry(std::move(telemetry), pixels);
    return image;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace

// The mode is checked first, so an unsupported one fails before any back end or telemetry is
// touched. Its code then selects the storage if the scalar path runs.
CoreResult<CoreImage> linear_gradient(std::string_view mode) {
  auto code = generate::check_gradient_mode(mode);
  if (!code) return std::unexpected(std::move(code.error()));
  auto vector = vector_path("LinearGradient", mode, [&] { return generate::linear_gradient_l8(mode); });
  if (!vector) return std::unexpected(std::move(vector.error()));
  if (*vector) return std::move(**vector);
  return scalar_linear(mode, *code);
}

CoreResult<CoreImage> radial_gradient(std::string_view mode) {
  auto code = generate::check_gradient_mode(mode);
  if (!code) return std::unexpected(std::move(code.error()));
  // Only "L" is offered to the vector generator; the other accepted modes go straight to the
  // table-based scalar code.
  if (mode == "L") {
    auto vector = vector_path("RadialGradient", mode, [] { return generate::radial_gradient_l8(); });
    if (!vector) return std::unexpected(std::move(vector.error()));
    if (*vector) return std::move(**vector);
  }
  return scalar_radial(mode, *code);
}

CoreResult<CoreImage> effect_mandelbrot(std::uint32_t width, std::uint32_t height,
                                        const std::array<double, 4>& extent, std::int32_t quality) {
  // Empty sizes return before the other arguments are checked, so a bad quality or extent is not
  // reported for them. This also keeps width - 1 and height - 1 from wrapping in the scalar code.
  if (width == 0 || height == 0) return CoreImage::create("L", width, height, 0xFF000000u);
  const auto [x0, y0, x1, y1] = extent;
  if (quality < 2 || x1 - x0 < 0 || y1 - y0 < 0) {
    return std::unexpected(CoreError::ValueError("unrecognized argument value"));
  }
  // Taken before the vector attempt, so the scalar record's route time includes an attempt that
  // declined.
  const Clock::time_point route_start = compute::pipeline_telemetry_enabled() ? Clock::now() : Clock::time_point{};
  // Images narrower than 8 pixels skip the vector path altogether.
  if (width >= 8) {
    auto vector = vector_path("EffectMandelbrot", "L",
                              [&] { return generate::mandelbrot_l8(width, height, extent, quality); });
    if (!vector) return std::unexpected(std::move(vector.error()));
    if (*vector) return std::move(**vector);
  }
  return scalar_mandelbrot(width, height, extent, quality, route_start);
}

// ---------------------------------------------------------------------------
// 3D colour lookup tables

CoreResult<std::array<std::int32_t, 3>> color3dlut_size(const std::array<double, 3>& values) {
  std::array<std::int32_t, 3> size{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The fraction is dropped before the range check, so 2.9 becomes 2 and 65.9 becomes 65, both
    // accepted, while 1.9 becomes 1 and is refused.
    size[i] = support::saturate_cast<std::int32_t>(std::trunc(values[i]));
    if (size[i] < 2 || size[i] > 65) return std::unexpected(CoreError::ValueError("Size should be in [2, 65] range."));
  }
  return size;
}

CoreResult<void> check_color3dlut_shape(const std::array<std::uint32_t, 3>& size, std::uint32_t channels) {
  for (const std::uint32_t s : size) {
    if (s < 2 || s > 65) return std::unexpected(CoreError::ValueError("Size should be in [2, 65] range."));
  }
  if (channels != 3 && channels != 4) {
    return std::unexpected(CoreError::ValueError("Only 3 or 4 output channels are supported"));
  }
  return {};
}

// Replaces up to `width` entries from `position` with `values`, growing or shrinking the table
// when the counts differ. `values` must not view the table itself, since inserting may move its
// storage.
void write_color3dlut_values(std::vector<double>& table, std::size_t position, std::size_t width,
                             std::span<const double> values) {
  // Both ends are clamped to the table: with 10 entries, position 8 and width 4, lo is 8, hi is 10
  // and two entries are replaced. Four values would then overwrite those two and append two,
  // leaving 12. A position past the end appends.
  const std::size_t lo = std::min(position, table.size());
  const std::size_t hi = std::min(position + width, table.size());
  const std::size_t replaced = hi - lo;
  if (values.size() == replaced) {
    std::copy(values.begin(), values.end(), table.begin() + static_cast<std::ptrdiff_t>(lo));
    return;
  }
  const auto at = table.begin() + static_cast<std::ptrdiff_t>(lo);
  if (values.size() < replaced) {
    std::copy(values.begin(), values.end(), at);
    // The leftover old entries are removed, so later ones move down; empty `values` simply deletes
    // the range.
    table.erase(at + static_cast<std::ptrdiff_t>(values.size()), at + static_cast<std::ptrdiff_t>(replaced));
  } else {
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(replaced), at);
    table.insert(at + static_cast<std::ptrdiff_t>(replaced), values.begin() + static_cast<std::ptrdiff_t>(replaced),
                 values.end());
  }
}

// For example, type "list", size 2, 3, 4 and 3 channels give "<Color3DLUT from list size=2x3x4
// channels=3>"; the target mode appears only when one is given.
std::string color3dlut_repr(std::string_view table_type, const std::array<std::uint32_t, 3>& size,
                            std::uint32_t channels, std::optional<std::string_view> target_mode) {
  std::string out = "<Color3DLUT from ";
  out += table_type;
  out += " size=" + std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" + std::to_string(size[2]);
  out += " channels=" + std::to_string(channels);
  if (target_mode) {
    out += " target_mode=";
    out += *target_mode;
  }
  out += ">";
  return out;
}

}  // namespace mavrel::ops::module_fns
