#pragma once
// Stream graphs: the pending operations of one submitted image, compiled
// into steps that the stream kernels run on packed native bytes ("L", "LA",
// "RGB" and the four-channel modes, 8 bits a sample, four bytes a word).
//
// Compilation resolves the chain of lazy images down to a source whose
// bytes are known, admits every operation by kind and current mode (each
// admitted step gets its kernel class), compiles image operands (paste
// sources, second images of channel operations and blends) into nested
// graphs, proves sizes and modes step by step, enforces the device limits
// and the cumulative work bounds of a job, and estimates the device and host
// bytes the job will hold. It records nothing on the device and holds no
// lock; every refusal is a core error (its display text becomes the
// admission error of kind "Unsupported").
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu::stream {

// The kernel that runs a step: the four stream kernels, or the generic step
// (the batch planner and encoder on the batch programs' transport).
enum class StepClass : std::uint8_t { ByteStage, Relocation, RgbBlur, Paste, Generic };

struct GpuStreamGraph;

struct GraphStep {
  std::string input_mode;
  ImageOp op;
  std::unique_ptr<GpuStreamGraph> operand;  // paste source, second image
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::array<std::uint8_t, 9> hints{};
  StepClass kernel = StepClass::ByteStage;
};

struct GpuStreamGraph {
  std::string source_mode;
  image::CoreImage source_image;      // what the source bytes come from
  compute::SharedPixels pixels;       // absent while the source is still encoded
  std::uint64_t extra_source_host_bytes = 0;  // E: encoded bytes of an undecoded source
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::vector<GraphStep> steps;
  std::string output_mode;
  std::uint64_t gpu_estimate = 0;
  std::uint64_t host_estimate = 0;
  std::uint64_t source_host_bytes = 0;  // R
  std::uint64_t work_units = 0;
  std::uint64_t op_count = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t largest_pixels = 1;  // P

  explicit GpuStreamGraph(image::CoreImage source) : source_image(std::move(source)) {}
};

// The work of one job, shared by its top graph and every nested graph.
struct StreamWorkCounter {
  std::uint64_t work_units = 0;
  std::uint64_t op_count = 0;
};

// The resolved source of an image's chain of lazy images.
struct StreamSource {
  std::string mode;
  image::CoreImage image;
  compute::SharedPixels pixels;
  std::uint64_t extra_host_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<ImageOp> ops;
};

CoreResult<StreamSource> resolve_stream_source(const image::CoreImage& image, std::uint32_t level);

CoreResult<std::unique_ptr<GpuStreamGraph>> compile_stream_graph(const image::CoreImage& image,
                                                                  const GpuDeviceLimits& limits,
                                                                  std::uint32_t level, StreamWorkCounter& counter);

// R: the host bytes that the stored image at the bottom of the chain keeps.
std::uint64_t source_host_bytes(const image::CoreImage& image);
std::uint64_t info_host_bytes(const std::optional<codecs::CoreImageInfo>& info);

// "L" 1, "LA" 2, "RGB" 3, "RGBA", "CMYK" and "RGBX" 4.
std::optional<std::uint32_t> native_output_mode_channels(std::string_view mode);

// n rounded up to a multiple of 8, 0 counting as 1.
std::uint64_t arena_bytes(std::uint64_t n);
// n rounded up to a multiple of 4, 0 counting as 1.
std::uint64_t copy_bytes(std::uint64_t n);

}  // namespace mavrel::compute::pool_gpu::stream
