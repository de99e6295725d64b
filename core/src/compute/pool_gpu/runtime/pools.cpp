/*
 * Recycles working sets and staging buffers between GPU operations and performs the plain queue
 * writes that fill buffers. An acquire moves the tightest fit out of a vector in the context, so
 * the caller owns it until it hands it to the matching release, and creates a new one on a miss. A
 * release puts it back, sorts the vector by size and pops from the back until the limits hold, so
 * the largest go first. Each pool has its own lock in the context, and no function here takes
 * both.
 */
#include "compute/pool_gpu/runtime/pools.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

namespace wgpu = device::wgpu;

// Rounds n up to a multiple of m (a power of two or not); saturates.
std::uint64_t round_up(std::uint64_t n, std::uint64_t m) {
  // m must not be zero; both callers pass at least 4. For n = 10 and m = 4 the rest is 2 and the
  // result 12.
  const std::uint64_t rest = n % m;
  if (rest == 0) return n;
  std::uint64_t up = 0;
  // If the next multiple does not fit in 64 bits, the multiple below n is returned, the one case
  // where the result is smaller than n.
  if (__builtin_add_overflow(n, m - rest, &up)) return n - rest;
  return up;
}

template <class T, class Key>
void stable_sort_by(std::vector<T>& v, Key key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace

CoreResult<GpuWorkingBuffers> acquire_working_buffers(GpuContext& ctx, std::uint32_t pixels) {
  auto guard = ctx.working_pool_lock.lock();
  if (guard.poisoned()) return std::unexpected(CoreError::InternalError("GPU working-buffer pool lock is poisoned"));
  // The bound stays at the maximum unless 4 * pixels is non-zero and fits in 32 bits. A request
  // for 1000 pixels accepts capacities 1000 to 4000 and leaves a set of 5000 in the pool.
  std::uint32_t upper = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t four_n = 0;
  if (pixels != 0 && !__builtin_mul_overflow(pixels, std::uint32_t{4}, &four_n)) upper = four_n;
  std::vector<GpuWorkingBuffers>& pool = ctx.working_buffers;
  // An index equal to the pool size means that nothing has been found yet.
  std::size_t best = pool.size();
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const std::uint32_t c = pool[i].capacity;
    if (c < pixels || c > upper) continue;
    if (best == pool.size() || c < pool[best].capacity) best = i;
  }
  if (best != pool.size()) {
    GpuWorkingBuffers found = std::move(pool[best]);
    // The guard avoids moving the last set onto itself. The swap breaks the sorted order until the
    // next release, which is harmless because the search above looks at every set.
    if (best + 1 != pool.size()) pool[best] = std::move(pool.back());
    pool.pop_back();
    return found;
  }
  const wgpu::Flags extra = ctx.shared_metal_storage ? wgpu::buffer_usage::MapRead : 0;
  return GpuWorkingBuffers::create(ctx.gpu, pixels, extra);
}

void release_working_buffers(GpuContext& ctx, GpuWorkingBuffers set) {
  // Leaving early destroys `set`, which was passed by value, so nothing made before a recorded
  // fault returns to the pool.
  if (take_gpu_fault(ctx)) return;
  if (set.byte_size() > WORKING_POOL_MAX_BYTES) return;
  // Declared outside the locked scope, so the evicted buffers are destroyed only after the lock
  // has been released.
  std::vector<GpuWorkingBuffers> evicted;
  {
    auto guard = ctx.working_pool_lock.lock();
    if (guard.poisoned()) return;
    std::vector<GpuWorkingBuffers>& pool = ctx.working_buffers;
    pool.push_back(std::move(set));
    // The sort is stable and the returned set was appended last, so among equal capacities it
    // stands hindmost and is the first to be evicted.
    stable_sort_by(pool, [](const GpuWorkingBuffers& s) { return s.capacity; });
    auto total = [&] {
      std::uint64_t sum = 0;
      for (const GpuWorkingBuffers& s : pool) sum = support::saturating_add(sum, s.byte_size());
      return sum;
    };
    // The sum is taken anew in each round because every pop changes it. Three sets of 50 MiB make
    // 150 MiB, so one is popped and 100 MiB stay.
    while (!pool.empty() && (pool.size() > WORKING_POOL_MAX_SETS || total() > WORKING_POOL_MAX_BYTES)) {
      evicted.push_back(std::move(pool.back()));
      pool.pop_back();
    }
  }
}

CoreResult<std::optional<GpuStagingBuffer>> acquire_staging_buffer(GpuContext& ctx, wgpu::Flags source_usage,
                                                                   std::uint64_t bytes) {
  // An empty optional is a success here, not a miss; errors travel in the outer result.
  if ((source_usage & wgpu::buffer_usage::MapRead) != 0) return std::optional<GpuStagingBuffer>();
  auto guard = ctx.staging_pool_lock.lock();
  if (guard.poisoned()) return std::unexpected(CoreError::InternalError("GPU staging-buffer pool lock is poisoned"));
  std::vector<GpuStagingBuffer>& pool = ctx.staging_buffers;
  std::size_t best = pool.size();
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // Unlike the working sets there is no upper bound: a request for 4 bytes may take the largest
    // pooled buffer.
    if (pool[i].size < bytes) continue;
    if (best == pool.size() || pool[i].size < pool[best].size) best = i;
  }
  if (best != pool.size()) {
    GpuStagingBuffer found = std::move(pool[best]);
    if (best + 1 != pool.size()) pool[best] = std::move(pool.back());
    pool.pop_back();
    return std::optional<GpuStagingBuffer>(std::move(found));
  }
  const std::uint64_t size = std::max<std::uint64_t>(round_up(bytes, 4), 4);
  GpuStagingBuffer staging;
  staging.buffer = create_gpu_buffer(ctx.gpu, "gpu_readback_staging", size,
                                     wgpu::buffer_usage::MapRead | wgpu::buffer_usage::CopyDst);
  staging.size = size;
  return std::optional<GpuStagingBuffer>(std::move(staging));
}

void release_staging_buffer(GpuContext& ctx, GpuStagingBuffer staging) {
  if (take_gpu_fault(ctx)) return;
  if (staging.size > STAGING_POOL_MAX_BYTES) return;
  // As for the working sets, this outlives the lock, so buffers are destroyed outside it.
  std::vector<GpuStagingBuffer> evicted;
  {
    auto guard = ctx.staging_pool_lock.lock();
    if (guard.poisoned()) return;
    std::vector<GpuStagingBuffer>& pool = ctx.staging_buffers;
    pool.push_back(std::move(staging));
    stable_sort_by(pool, [](const GpuStagingBuffer& s) { return s.size; });
    auto total = [&] {
      std::uint64_t sum = 0;
      for (const GpuStagingBuffer& s : pool) sum = support::saturating_add(sum, s.size);
      return sum;
    };
    while (!pool.empty() && (pool.size() > STAGING_POOL_MAX_BUFFERS || total() > STAGING_POOL_MAX_BYTES)) {
      evicted.push_back(std::move(pool.back()));
      pool.pop_back();
    }
  }
}

void ensure_buffer_capacity(GpuBuffer& slot, GpuContext& ctx, std::string_view label, wgpu::Flags usage,
                            std::uint64_t requested, std::uint64_t alignment) {
  // A request of 100 bytes with alignment 256 needs 256; a request of 0 still yields one aligned
  // unit.
  const std::uint64_t needed = round_up(std::max<std::uint64_t>(requested, 1), std::max<std::uint64_t>(alignment, 4));
  if (slot.size >= needed) return;
  slot = create_gpu_buffer(ctx.gpu, label, needed, usage);
}

CoreError buffer_capacity_error(std::uint64_t capacity, std::uint64_t pixels) {
  return CoreError::ValueError("GPU buffer capacity " + std::to_string(capacity) + " < image size " +
                               std::to_string(pixels));
}

CoreResult<void> upload_packed_rgb_words(GpuWorkingBuffers& set, GpuContext& ctx, std::span<const std::uint8_t> bytes,
                                         std::uint32_t width, std::uint32_t height) {
  auto dims = raster::CheckedDims::create(width, height, 4);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // Capacity counts pixels at one word each, so this comparison also bounds the byte length.
  if (set.capacity < dims->pixels) return std::unexpected(buffer_capacity_error(set.capacity, dims->pixels));
  queue_write(ctx, set.buf_a, 0, bytes);
  return {};
}

void queue_write(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // An empty span returns before the check below, so its offset is not examined.
  if (bytes.empty()) return;
  // The library turns a write outside the buffer, or of part of a word,
  // into a device error that retires the GPU: a caller's broken invariant.
  invariant(offset % 4 == 0 && bytes.size() % 4 == 0 && offset <= buffer.size &&
                bytes.size() <= buffer.size - offset,
            "GPU queue write outside its buffer or not in whole words");
  // The lambda borrows its captures by reference and therefore relies on having run before this
  // call returns.
  device::run_on_gpu_thread(
      [&] { ctx.gpu.procs->queue_write_buffer(ctx.gpu.queue, buffer.get(), offset, bytes.data(), bytes.size()); });
}

}  // namespace mavrel::compute::pool_gpu
