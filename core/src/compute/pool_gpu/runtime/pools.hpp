#pragma once
// The two buffer pools of the GPU context and slot growth.
//
// Working sets: acquiring n pixels takes the pooled set of smallest capacity
// c with n <= c <= 4n (the first of equal ones; no upper bound for n = 0 or
// n >= 2^30), moving the pool's last set into its place, or makes a new set
// of exactly n pixels. Returning a set drops it when a fault is recorded or
// its byte size exceeds 128 MiB; otherwise it joins the pool, which is kept
// sorted by capacity (stably) and trimmed from the largest end to at most 4
// sets and 128 MiB.
//
// Staging buffers: acquiring b bytes for a buffer that is itself map-readable
// gives nothing (the caller maps that buffer); otherwise the pooled buffer of
// smallest size >= b, or a new "gpu_readback_staging" of b bytes rounded up
// to whole words (at least 4): the library maps only whole words, and a
// refused mapping is a device error that retires the GPU. Returning drops
// the buffer on a recorded fault or above 64 MiB; the pool is kept sorted by
// size and trimmed to at most 2 buffers and 64 MiB.
//
// Pool locks are held only while searching, taking, appending, sorting and
// trimming (and while a new working set is made); a poisoned lock fails an
// acquire with InternalError and makes a release drop silently.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/pool_gpu/runtime/context.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

inline constexpr std::uint64_t WORKING_POOL_MAX_BYTES = 134'217'728;  // 128 MiB
inline constexpr std::size_t WORKING_POOL_MAX_SETS = 4;
inline constexpr std::uint64_t STAGING_POOL_MAX_BYTES = 67'108'864;  // 64 MiB
inline constexpr std::size_t STAGING_POOL_MAX_BUFFERS = 2;

CoreResult<GpuWorkingBuffers> acquire_working_buffers(GpuContext& ctx, std::uint32_t pixels);
void release_working_buffers(GpuContext& ctx, GpuWorkingBuffers set);

CoreResult<std::optional<GpuStagingBuffer>> acquire_staging_buffer(GpuContext& ctx,
                                                                   device::wgpu::Flags source_usage,
                                                                   std::uint64_t bytes);
void release_staging_buffer(GpuContext& ctx, GpuStagingBuffer staging);

// Grows `slot` to hold `requested` bytes: needed = max(requested, 1)
// rounded up to a multiple of max(alignment, 4); a smaller slot is replaced
// by a new buffer of `needed` bytes with `label` and `usage` (contents are
// not kept). A slot never shrinks.
void ensure_buffer_capacity(GpuBuffer& slot, GpuContext& ctx, std::string_view label, device::wgpu::Flags usage,
                            std::uint64_t requested, std::uint64_t alignment);

// Writes an image's packed RGBA words (`bytes`, width * height * 4 of them)
// into buffer A at offset 0. Errors, before anything is written: the
// DimensionErrors of a zero side or more than MAX_PIXELS pixels, ValueError
// "GPU buffer capacity <capacity> < image size <pixels>".
CoreResult<void> upload_packed_rgb_words(GpuWorkingBuffers& set, GpuContext& ctx, std::span<const std::uint8_t> bytes,
                                         std::uint32_t width, std::uint32_t height);

// Writes `bytes` at `offset` of `buffer` through the queue (a plain write:
// the library copies the bytes before it returns). Offset and length must be
// whole words inside the buffer (an InvariantFailure otherwise: the library
// would retire the device).
void queue_write(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// The ValueError "GPU buffer capacity <capacity> < image size <pixels>".
CoreError buffer_capacity_error(std::uint64_t capacity, std::uint64_t pixels);

}  // namespace mavrel::compute::pool_gpu
