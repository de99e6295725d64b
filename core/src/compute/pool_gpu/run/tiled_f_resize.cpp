/*
 * Resizes a one-channel float image whose coefficient tables are too large for the single-pass
 * shaders, by feeding the weights to the GPU in small tiles. Selection rebuilds the tables on the
 * CPU and picks this path when an axis has too many taps or too many table words. Each pass is
 * split into groups of output positions, blocks of lines and tiles of taps. The accumulate
 * dispatches of a block add up in a shared state buffer, and a finalize dispatch then turns the
 * states into pixels of the other working buffer. One pipeline and three small buffers serve all
 * dispatches, so each tile must be written and submitted before the next one overwrites them.
 */
#include "compute/pool_gpu/run/tiled_f_resize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/plan/programs.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

constexpr std::uint64_t TILE_SINGLE_PASS_BYTES = 134'217'728;  // 128 MiB
// The last parameter word takes one of these two markers and tells an accumulate dispatch from a
// finalize dispatch.
constexpr std::uint32_t TILE_MARKER_ACCUMULATE = 14;
constexpr std::uint32_t TILE_MARKER_FINALIZE = 15;
constexpr std::uint32_t TILE_F_TRANSPORT = 8;
constexpr std::string_view TILE_BOUNDED_QUEUE = "GPU tiled F resize bounded queue";

// The table's word count when it fits the single-pass shaders.
bool tile_table_words_fit(const ResizeCoefficients& table) {
  auto words = check_f64_resize_table(table);
  // The bound keeps the multiplication by 4 below from overflowing 64 bits.
  if (!words || *words >= (std::uint64_t{1} << 62)) return false;
  const std::uint64_t bytes = std::max<std::uint64_t>(4 * *words, 1);
  // The size is rounded up to 256 bytes before the comparison. 33,554,432 words are exactly 128
  // MiB and fit; one word more rounds up past the limit and does not.
  return (bytes + 255) / 256 * 256 <= TILE_SINGLE_PASS_BYTES;
}

// A single output position with too many taps is enough to fail the whole table.
bool tile_taps_fit(const ResizeCoefficients& table) {
  return std::all_of(table.counts.begin(), table.counts.end(), [](std::uint64_t n) { return n <= GPU_F_TILE_TAPS; });
}

// True for a whole reduction ratio of at least 8,388,608, such as 16,777,216 to 2. The zero test
// comes first because the remainder would otherwise divide by zero.
bool tile_exact_box(std::uint32_t input, std::uint32_t output) {
  return output != 0 && input % output == 0 && input / output >= 8'388'608;
}

// The four words of a weight: mantissa low and high, exponent, sign.
CoreResult<std::array<std::uint32_t, 4>> tile_weight_words(double w) {
  // Zero has no implicit leading bit and needs its own case; negative zero lands here too and
  // loses its sign.
  if (w == 0.0) return std::array<std::uint32_t, 4>{0, 0, 0, 0};
  // Subnormal, infinite and NaN weights are refused, as the implicit bit added below is right only
  // for normal numbers.
  if (!std::isnormal(w)) return std::unexpected(CoreError::InternalError("GPU tiled F coefficient is invalid"));
  const auto bits = std::bit_cast<std::uint64_t>(w);
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  // 1075 is the exponent bias 1023 plus the 52 fraction bits, since the mantissa is taken as an
  // integer.
  const auto e = static_cast<std::int32_t>((bits >> 52) & 0x7FF) - 1075;
  return std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(m >> 32),
                                      static_cast<std::uint32_t>(e), (bits >> 63) != 0 ? 1u : 0u};
}

// A view, not a copy: the words have to outlive its use.
std::span<const std::uint8_t> tile_bytes(std::span<const std::uint32_t> words) {
  return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4};
}

// One pass: its direction, input and output sizes and table.
struct TiledPass {
  // Outputs run along the resized axis and lines along the other one, whose length the pass leaves
  // unchanged. A vertical pass from 10 x 1001 to 10 x 50 has 50 outputs and 10 lines.
  bool vertical = false;
  std::uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  SharedResizeCoefficients table;
  std::uint32_t outputs() const { return vertical ? out_h : out_w; }
  std::uint32_t lines() const { return vertical ? in_w : in_h; }
};

CoreError tile_capacity_error(std::uint32_t capacity, std::uint64_t pixels) {
  return CoreError::ValueError("GPU buffer capacity " + std::to_string(capacity) + " < output image size " +
                               std::to_string(pixels));
}

}  // namespace

bool f64_table_exceeds_single_pass(const ResizeCoefficients& table) {
  return !tile_taps_fit(table) || !tile_table_words_fit(table);
}

bool tiled_f_resize_selected(std::span<const ImageOp> ops, ModeName mode, const NativeLayoutAdmissions& adm,
                             std::uint32_t width, std::uint32_t height) {
  if (!mode || *mode != "F" || ops.size() != 1) return false;
  const auto* r = ops[0].get_if<ImageOp::Resize>();
  if (r == nullptr || r->resample == ResampleFilter::Nearest) return false;
  // One of the two proofs about the image's values must have been granted, whatever the table
  // sizes are.
  if (!adm.f_resize_host_proof && !adm.f_resize_box_proof) return false;
  if (r->width == 0 || r->height == 0 || width == 0 || height == 0) return false;
  // These extreme box reductions stay on the general batch path even if their tables would be too
  // large.
  if (r->resample == ResampleFilter::Box &&
      (tile_exact_box(width, r->width) || tile_exact_box(height, r->height))) {
    return false;
  }
  const ResampleKernel k = pool_cpu::scalar_resample_kernel(r->resample);
  const SharedResizeCoefficients x = precompute_coefficients(r->width, width, k.weight, k.support);
  // The vertical table is built only when the horizontal one fits, as one oversized axis already
  // decides.
  if (f64_table_exceeds_single_pass(*x)) return true;
  const SharedResizeCoefficients y = precompute_coefficients(r->height, height, k.weight, k.support);
  return f64_table_exceeds_single_pass(*y);
}

// Decides from the host image whether the resize will be tiled. It is false for a uniform image,
// unless its value is non-finite or negative zero. The RGBA bytes are read as one float per pixel.
bool tiled_f_resize_route(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode) {
  if (image.tag() != raster::DynamicTag::ImageRgba8) return false;
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  if (bytes.size() != std::uint64_t{image.width()} * image.height() * 4 || bytes.empty()) return false;
  NativeLayoutAdmissions adm;
  // Grants the admission itself, so that only the operation, mode and sizes decide the selection.
  adm.f_resize_host_proof = true;
  if (!tiled_f_resize_selected(ops, mode, adm, image.width(), image.height())) return false;
  std::uint32_t first = 0;
  std::memcpy(&first, bytes.data(), 4);
  const float f = std::bit_cast<float>(first);
  // Testing the first pixel is enough: if the others have the same bytes the result holds for them
  // too, and if one differs the loop below returns true anyway.
  if (!std::isfinite(f) || first == 0x8000'0000u) return true;
  for (std::size_t i = 4; i < bytes.size(); i += 4) {
    // Bytes are compared instead of floats, so 0.0 and -0.0 count as different.
    if (std::memcmp(bytes.data(), bytes.data() + i, 4) != 0) return true;
  }
  return false;
}

// Runs one dispatch in its own command buffer. The caller rewrites the parameters and coefficients
// between tiles, so tiles sharing one submission would all see the last contents written.
CoreResult<void> submit_f_resize_tile(GpuContext& ctx, const GpuPipelineEntry& pipeline, const GpuBuffer& input,
                                      const GpuBuffer& output, const GpuBuffer& parameters,
                                      const GpuBuffer& coefficients, std::uint32_t outputs, std::uint32_t lines) {
  namespace wgpu = device::wgpu;
  (void)outputs;  // the grid's x covers the largest group
  // One workgroup covers 16 lines, rounded up: 33 lines need 3 groups.
  const std::uint32_t groups = (lines + 15) / 16;
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    // The order here is the binding order 0 to 3. The caller swaps roles through the first two:
    // accumulating reads the source and writes the states, finalizing reads the states and writes
    // the target.
    const GpuBuffer* buffers[] = {&input, &output, &parameters, &coefficients};
    wgpu::BindGroupEntry binds[4];
    for (std::uint32_t i = 0; i < 4; ++i) {
      binds[i].binding = i;
      binds[i].buffer = buffers[i]->get();
      binds[i].size = buffers[i]->size;
    }
    wgpu::BindGroupDescriptor group_desc;
    group_desc.label = wgpu::StringView::of("gpu_f_resize_tile");
    group_desc.layout = pipeline.bind_group_layout.get();
    group_desc.entry_count = 4;
    group_desc.entries = binds;
    device::BindGroupHandle group(p.device_create_bind_group(ctx.gpu.device, &group_desc));
    wgpu::LabelledDescriptor encoder_desc;
    encoder_desc.label = wgpu::StringView::of("gpu_f_resize_tile");
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, &encoder_desc));
    wgpu::ComputePassDescriptor pass_desc;
    pass_desc.label = wgpu::StringView::of("gpu_f_resize_tile");
    device::ComputePassHandle pass(p.command_encoder_begin_compute_pass(encoder.get(), &pass_desc));
    p.compute_pass_set_pipeline(pass.get(), pipeline.pipeline.get());
    p.compute_pass_set_bind_group(pass.get(), 0, group.get(), 0, nullptr);
    p.compute_pass_dispatch_workgroups(pass.get(), 1, groups, 1);
    p.compute_pass_end(pass.get());
    record_shader_coverage(pipeline.variant_name, pipeline.shader_file, groups);
    submit_single_command_buffer(ctx, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
  });
  // Waits for the device before returning, so the caller learns of a failed tile before it writes
  // the next one.
  return wait_device_idle(ctx, "GPU tiled F resize submission");
}

CoreResult<GpuSubmissionResult> run_tiled_f_resize(GpuContext& ctx, const ImageOp::Resize& resize,
                                                   std::uint32_t width, std::uint32_t height,
                                                   GpuWorkingBuffers& working, std::uint32_t tile_taps) {
  namespace usage = device::wgpu::buffer_usage;
  // At least 1, because the tile count divides by it, and at most the tap count the tiled path
  // allows. A smaller value gives more tiles with fewer weights each.
  tile_taps = std::clamp<std::uint32_t>(tile_taps, 1, GPU_F_TILE_TAPS);
  // The same pipeline serves both directions and both stages; the direction travels in the
  // coefficient header and the stage in the parameter marker.
  auto pipeline = pipeline_cache_get_or_compile(ctx, program_variant(GpuProgram::ResizeH));
  if (!pipeline) return std::unexpected(pipeline.error());
  const std::uint32_t w = resize.width;
  const std::uint32_t h = resize.height;

  // The passes, in the CPU's order.
  const ResampleKernel k = pool_cpu::scalar_resample_kernel(resize.resample);
  std::vector<TiledPass> passes;
  auto horizontal = [&](std::uint32_t rows) {
    passes.push_back({false, width, rows, w, rows, precompute_coefficients(w, width, k.weight, k.support)});
  };
  auto vertical = [&](std::uint32_t columns) {
    passes.push_back({true, columns, height, columns, h, precompute_coefficients(h, height, k.weight, k.support)});
  };
  const std::uint64_t tall_limit = std::uint64_t{100} * width;
  // Very tall images that shrink vertically go vertical first, leaving the horizontal pass only h
  // rows. With width 10 the limit is 1000, so height 1001 qualifies and height 1000 does not.
  if (tall_limit <= std::numeric_limits<std::uint32_t>::max() && height > tall_limit && h < height && w != width) {
    vertical(width);
    horizontal(h);
  } else {
    // An axis that keeps its size gets no pass. If neither changes, the list stays empty and the
    // image in buffer A is already the result.
    if (w != width) horizontal(height);
    if (h != height) vertical(w);
  }
  // Both ends of each pass are checked before any buffer is created, including the intermediate
  // image, which can be larger than the source and the result.
  for (const TiledPass& p : passes) {
    const std::uint64_t in = std::uint64_t{p.in_w} * p.in_h;
    const std::uint64_t out = std::uint64_t{p.out_w} * p.out_h;
    if (in > working.capacity) return std::unexpected(tile_capacity_error(working.capacity, in));
    if (out > working.capacity) return std::unexpected(tile_capacity_error(working.capacity, out));
  }

  GpuBuffer states = create_gpu_buffer(ctx.gpu, "gpu_f_resize_tile_states", GPU_F_TILE_STATE_BYTES,
                                       usage::Storage | usage::CopyDst);
  GpuBuffer coefficients = create_gpu_buffer(ctx.gpu, "gpu_f_resize_tile_coefficients",
                                             GPU_F_TILE_COEFFICIENT_BYTES, usage::Storage | usage::CopyDst);
  GpuBuffer parameters = create_gpu_buffer(ctx.gpu, "gpu_f_resize_tile_parameters", GPU_F_TILE_PARAMETER_BYTES,
                                           usage::Uniform | usage::CopyDst);

  GpuSubmissionResult result;
  bool in_a = true;
  std::uint64_t dispatches = 0;
  std::vector<std::uint32_t> words;
  for (const TiledPass& pass : passes) {
    const GpuBuffer& source = in_a ? working.buf_a : working.buf_b;
    const GpuBuffer& target = in_a ? working.buf_b : working.buf_a;
    const ResizeCoefficients& table = *pass.table;
    const std::uint32_t outputs = pass.outputs();
    const std::uint32_t lines = pass.lines();
    auto write_params = [&](std::uint32_t marker) {
      // The sizes are those of the whole pass. What a dispatch covers is given in the coefficient
      // header, so only the marker differs between the blocks of one pass.
      const std::uint32_t block[8] = {pass.in_w, pass.in_h, TILE_F_TRANSPORT, 0, pass.out_w, pass.out_h, 1, marker};
      queue_write(ctx, parameters, 0, tile_bytes(block));
      result.param_upload_bytes += sizeof block;
    };
    for (std::uint32_t first = 0; first < outputs; first += GPU_F_TILE_OUTPUTS) {
      const std::uint32_t group = std::min(GPU_F_TILE_OUTPUTS, outputs - first);
      // The longest output in the group sets the number of tiles for all of it: with 4 taps per
      // tile, a maximum of 10 needs 3 tiles. Treating 0 as 1 still gives one accumulate dispatch
      // before the finalize.
      std::uint64_t most = 0;
      for (std::uint32_t o = first; o < first + group; ++o) most = std::max<std::uint64_t>(most, table.counts[o]);
      const std::uint64_t tiles = (std::max<std::uint64_t>(most, 1) + tile_taps - 1) / tile_taps;
      // Keeps group times lines within the state buffer, so a smaller last group gets taller
      // blocks. GPU_F_TILE_STATES must be at least GPU_F_TILE_OUTPUTS, or the step would be 0 and
      // the line loop would not advance.
      const std::uint32_t block_lines = GPU_F_TILE_STATES / group;
      for (std::uint32_t line = 0; line < lines; line += block_lines) {
        const std::uint32_t count = std::min(block_lines, lines - line);
        for (std::uint64_t tile = 0; tile < tiles; ++tile) {
          const std::uint64_t t = tile * tile_taps;
          // Six header words: direction, first output, first line, outputs in the group, lines in
          // the block and first tap of this tile.
          words.assign({pass.vertical ? 1u : 0u, first, line, group, count, static_cast<std::uint32_t>(t)});
          // Reserves one four-word record per output ahead of the weights, so the weight offsets
          // below are final when they are stored.
          words.resize(6 + std::size_t{4} * group);
          for (std::uint32_t g = 0; g < group; ++g) {
            const std::uint32_t o = first + g;
            const std::uint64_t n = table.counts[o];
            // Outputs with fewer taps run out early and get an empty range. With 4 taps per tile
            // and n = 6, the tiles take taps 0 to 3, then 4 and 5, then none.
            const std::uint64_t begin = std::min(t, n);
            const std::uint64_t end = std::min(t + tile_taps, n);
            const std::size_t record = 6 + std::size_t{4} * g;
            words[record] = static_cast<std::uint32_t>(table.starts[o]);
            words[record + 1] = static_cast<std::uint32_t>(n);
            words[record + 2] = static_cast<std::uint32_t>(end - begin);
            // The word index where this output's weights begin, read before they are appended. For
            // a group of 2 the first starts at 6 + 8 = 14, and after three weights of four words
            // the second starts at 26.
            words[record + 3] = static_cast<std::uint32_t>(words.size());
            for (std::uint64_t j = begin; j < end; ++j) {
              auto f = tile_weight_words(table.weights[o][j]);
              if (!f) return std::unexpected(f.error());
              words.insert(words.end(), f->begin(), f->end());
            }
          }
          queue_write(ctx, coefficients, 0, tile_bytes(words));
          result.aux_upload_bytes += std::uint64_t{words.size()} * 4;
          write_params(TILE_MARKER_ACCUMULATE);
          if (auto r = submit_f_resize_tile(ctx, **pipeline, source, states, parameters, coefficients, group, count);
              !r) {
            return std::unexpected(r.error());
          }
          // An accumulate dispatch that comes eighth, sixteenth and so on drains the queue and
          // looks for a recorded fault. Finalize dispatches advance the same counter without
          // testing it.
          if (dispatches++ % 8 == 7) {
            if (auto r = wait_for_submitted_work(ctx, TILE_BOUNDED_QUEUE); !r) return std::unexpected(r.error());
            if (auto r = ensure_no_gpu_fault(ctx, TILE_BOUNDED_QUEUE); !r) return std::unexpected(r.error());
          }
        }
        // Runs once all tiles of the block are in the states, and before the next block reuses
        // them. The coefficient buffer still holds the last tile's header, so the output and line
        // ranges are those of this block.
        write_params(TILE_MARKER_FINALIZE);
        if (auto r = submit_f_resize_tile(ctx, **pipeline, states, target, parameters, coefficients, group, count);
            !r) {
          return std::unexpected(r.error());
        }
        ++dispatches;
      }
    }
    // The next pass reads what this one wrote. After the loop the flag names the buffer with the
    // final image: A after zero or two passes, B after one.
    in_a = !in_a;
  }

  if (w == 0 || h == 0) {
    return std::unexpected(CoreError::DimensionError("image dimensions cannot be zero: " + std::to_string(w) +
                                                     "\u00d7" + std::to_string(h)));
  }
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixels));
  const GpuBuffer& final_buffer = in_a ? working.buf_a : working.buf_b;
  // Four bytes per pixel is already a multiple of 4, so the copy needs no rounding.
  auto staging = acquire_staging_buffer(ctx, final_buffer.usage, 4 * pixels);
  if (!staging) return std::unexpected(staging.error());
  if (*staging) {
    device::run_on_gpu_thread([&] {
      const device::WebGpuProcs& p = *ctx.gpu.procs;
      device::wgpu::LabelledDescriptor desc;
      desc.label = device::wgpu::StringView::of("gpu_f_resize_tile_readback");
      device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, &desc));
      p.command_encoder_copy_buffer_to_buffer(encoder.get(), final_buffer.get(), 0, (*staging)->buffer.get(), 0,
                                              4 * pixels);
      submit_single_command_buffer(ctx, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
    });
    if (auto r = wait_device_idle(ctx, "GPU tiled F resize readback"); !r) {
      // The caller never receives the staging pair on this path, so it is given back here.
      drop_gpu_buffer_pair(std::move(**staging));
      return std::unexpected(r.error());
    }
  } else if (dispatches == 0) {
    device::run_on_gpu_thread([&] { ctx.gpu.procs->queue_submit(ctx.gpu.queue, 0, nullptr); });
    if (auto r = wait_device_idle(ctx, "GPU tiled F resize identity upload"); !r) return std::unexpected(r.error());
  }
  result.readback_staging = std::move(*staging);
  result.readback_bytes = 4 * pixels;
  // Accumulate and finalize dispatches both count: one block with 3 tiles gives 4.
  result.dispatch_count = dispatches;
  result.output_width = w;
  result.output_height = h;
  result.final_in_a = in_a ? 1 : 0;
  return result;
}

}  // namespace mavrel::compute::pool_gpu
