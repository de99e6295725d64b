#pragma once
// One admitted job of the streaming executor and the recording of its
// commands (encode.cpp), and the host image a job's packed bytes become.
//
// Recording turns a compiled graph into one command buffer at once: the
// source bytes are uploaded into a fresh pair of working buffers (made per
// job, never pooled), every step is recorded as compute dispatches that
// ping-pong between the two, nested operand graphs are recorded first into
// their own buffers, and the buffer holding the packed result becomes the
// job's terminal buffer. Nothing is submitted here.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "codecs/format.hpp"
#include "codecs/info.hpp"
#include "compute/pool_gpu/runtime/buffers.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/stream/budget.hpp"
#include "compute/pool_gpu/stream/graph.hpp"
#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu::stream {

// What a result image inherits from the submitted image.
struct ResultTemplate {
  std::optional<image::Bytes> exif;
  std::optional<std::string> mode;  // the stored image's explicit mode name
  std::optional<codecs::CoreImageInfo> info;
  std::optional<codecs::ImageFormat> format;
};

struct GpuStreamJob {
  std::string output_mode;
  ResultTemplate result_template;
  BatchInputKey key;
  BudgetReservation reservation;
  std::uint64_t id = 0;
  std::uint64_t output_bytes = 0;
  GpuBuffer terminal;
  device::CommandBufferHandle commands;
  std::uint64_t retained_gpu = 0;   // 4 x P
  std::uint64_t retained_host = 0;  // R including the caller's metadata bytes
  std::uint64_t dispatches = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t work_units = 0;
  std::uint64_t op_count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Records the job's commands. The reservation moves into the job; on failure
// the uploads already written are fenced and the reservation released.
CoreResult<GpuStreamJob> encode_stream_job(const image::CoreImage& image, BatchInputKey key, std::uint64_t id,
                                           GpuStreamGraph& graph, BudgetReservation reservation, GpuContext& ctx);

// A native image of the output mode from packed bytes: ValueError
// "unsupported native output mode" for a mode without a channel count, the
// dimension and length errors of the raw-bytes conversion.
CoreResult<image::CoreImage> materialize_native_image(const ResultTemplate& result_template, std::uint32_t width,
                                                      std::uint32_t height, const std::string& mode,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace mavrel::compute::pool_gpu::stream
