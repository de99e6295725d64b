#include <gtest/gtest.h>

#include <vector>

#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "raster/buffer.hpp"

namespace {

using namespace mavrel_gpu_test;
namespace wgpu = mavrel::compute::pool_gpu::device::wgpu;
using mavrel::CoreError;

// A set without device buffers: the pool rules read only its capacity and
// sizes. `mark` tells equal capacities apart (it is the parameter slot's size).
GpuWorkingBuffers fake_set(std::uint32_t capacity, std::uint64_t mark = 4) {
  // These sizes enter byte_size(). With the default mark a set counts 8 * capacity + 5,128 + 4 + 4
  // + 4 + 1,024 bytes, so the pool's byte limits apply to a set without buffers too.
  GpuWorkingBuffers set;
  set.capacity = capacity;
  set.batch_params.size = mark;
  set.batch_img2.size = 4;
  set.batch_img3.size = 4;
  set.batch_lut.size = 1024;
  return set;
}

GpuStagingBuffer fake_staging(std::uint64_t size) {
  GpuStagingBuffer staging;
  staging.size = size;
  return staging;
}

// Lists the pool in its stored order, so a comparison checks sorting and the place of each entry
// as well as the content.
std::vector<std::uint32_t> capacities(const GpuContext& ctx) {
  std::vector<std::uint32_t> c;
  for (const GpuWorkingBuffers& s : ctx.working_buffers) c.push_back(s.capacity);
  return c;
}

std::vector<std::uint64_t> staging_sizes(const GpuContext& ctx) {
  std::vector<std::uint64_t> c;
  for (const GpuStagingBuffer& s : ctx.staging_buffers) c.push_back(s.size);
  return c;
}

// Each test starts and ends with empty pools of the process's context.
class GpuPools : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = test_context();
    ASSERT_TRUE(ctx_);
    ctx_->working_buffers.clear();
    ctx_->staging_buffers.clear();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when the assertion in SetUp has failed, and ctx_ is still
    // null then.
    if (!ctx_) return;
    ctx_->working_buffers.clear();
    ctx_->staging_buffers.clear();
  }
  // Goes through the release path, so the pool ends up sorted and trimmed rather than in the order
  // given here.
  void pool_sets(std::initializer_list<std::uint32_t> caps) {
    for (std::uint32_t c : caps) release_working_buffers(*ctx_, fake_set(c));
  }
  GpuContext* ctx_ = nullptr;
};

// A pooled set serves a request when its capacity is at least the request and at most four times
// as large; the smallest such set wins. For 1000 the set of 900 is too small, 3000 is the best
// fit, 4000 is still allowed and 4001 is not, so that last case makes a new set of exactly 1000.
TEST_F(GpuPools, WorkingSetsAreTakenByBestFitWithinFourTimes) {
  struct Case {
    std::vector<std::uint32_t> pooled;
    std::uint32_t request;
    std::uint32_t served;  // the capacity of the set handed out
    bool fresh;            // a new set was made
  };
  // From 2^30 on, four times the request no longer fits 32 bits, so a wrapped bound would refuse
  // every set; these rows expect no bound at all. The row {7, 5, 9} is unsorted and still yields
  // 5, so the search can't stop at the first set that fits.
  const Case cases[] = {
      {{900, 3000, 4000, 5000}, 1000, 3000, false},
      {{4001, 5000}, 1000, 1000, true},
      {{4000}, 1000, 4000, false},
      {{999}, 1000, 1000, true},
      {{7, 5, 9}, 0, 5, false},                                    // no upper bound for 0
      {{1u << 30, 4000000000u}, 1u << 30, 1u << 30, false},        // nor from 2^30 on
      {{3000000000u}, 1u << 30, 3000000000u, false},
  };
  for (const Case& c : cases) {
    // Placed directly: sets of 2^30 pixels are too large to be returned.
    ctx_->working_buffers.clear();
    for (std::uint32_t cap : c.pooled) ctx_->working_buffers.push_back(fake_set(cap));
    auto set = acquire_working_buffers(*ctx_, c.request);
    ASSERT_TRUE(set) << c.request;
    EXPECT_EQ(set->capacity, c.served) << c.request;
    EXPECT_EQ(static_cast<bool>(set->buf_a), c.fresh) << c.request;
    // Serving from the pool removes one entry, while making a new set leaves the pool as it was.
    EXPECT_EQ(ctx_->working_buffers.size(), c.pooled.size() - (c.fresh ? 0 : 1)) << c.request;
  }
}

TEST_F(GpuPools, TakingMovesTheLastSetIntoTheGapAndReleaseSortsAgain) {
  pool_sets({900, 3000, 4000, 5000});
  auto set = acquire_working_buffers(*ctx_, 1000);
  ASSERT_TRUE(set);
  // 3000 sat at index 1; the last set, 5000, fills the gap and the pool gets shorter by one. The
  // order is therefore broken between a take and the next release.
  EXPECT_EQ(capacities(*ctx_), (std::vector<std::uint32_t>{900, 5000, 4000}));
  release_working_buffers(*ctx_, std::move(*set));
  EXPECT_EQ(capacities(*ctx_), (std::vector<std::uint32_t>{900, 3000, 4000, 5000}));
}

// Both sets fit 1500 equally well. The one released first must stay in front and win the tie, and
// its mark of 100 shows which one came out.
TEST_F(GpuPools, EqualCapacitiesKeepTheirOrderAndTheFrontOneIsTaken) {
  release_working_buffers(*ctx_, fake_set(2000, 100));
  release_working_buffers(*ctx_, fake_set(2000, 200));
  auto set = acquire_working_buffers(*ctx_, 1500);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->batch_params.size, 100u);
}

// The pool holds four sets. Adding 250 makes five, so 400 goes; adding 50 then pushes out 300. The
// newcomer is sorted in before the eviction, so it can be the one to go if it is the largest.
TEST_F(GpuPools, AFifthSetEvictsTheLargest) {
  pool_sets({100, 400, 200, 300});
  release_working_buffers(*ctx_, fake_set(250));
  EXPECT_EQ(capacities(*ctx_), (std::vector<std::uint32_t>{100, 200, 250, 300}));
  release_working_buffers(*ctx_, fake_set(50));
  EXPECT_EQ(capacities(*ctx_), (std::vector<std::uint32_t>{50, 100, 200, 250}));
}

TEST_F(GpuPools, SetsOverOneHundredTwentyEightMebibytesAreNotPooled) {
  // 8 * 16,776,000 + 5,128 + 3,568 + 4 + 4 + 1,024 = 134,217,728 bytes.
  const GpuWorkingBuffers exact = fake_set(16'776'000, 3'568);
  EXPECT_EQ(exact.byte_size(), 134'217'728u);
  release_working_buffers(*ctx_, fake_set(16'776'000, 3'568));
  EXPECT_EQ(capacities(*ctx_), (std::vector<std::uint32_t>{16'776'000}));
  ctx_->working_buffers.clear();
  // One byte more than the set above, 134,217,729 in all, and the set is dropped instead of
  // pooled.
  release_working_buffers(*ctx_, fake_set(16'776'000, 3'569));
  EXPECT_TRUE(ctx_->working_buffers.empty());
  // The pool as a whole is trimmed to 128 MiB from its largest end.
  release_working_buffers(*ctx_, fake_set(10'000'000));
  // Each set fits alone, at about 80 and 72 million bytes, but together they pass 134,217,728. The
  // larger one leaves although it was there first.
  release_working_buffers(*ctx_, fake_set(9'000'000));
  EXPECT_EQ(capacities(*ctx_), (std::vector<std::uint32_t>{9'000'000}));
}

TEST_F(GpuPools, ByteSizeCountsSlotsAndTheMappedInput) {
  // Capacity 0 still gives buffers of 4 bytes. The sum does not include those two, because
  // byte_size() counts 8 bytes per pixel of capacity and not the real sizes of buf_a and buf_b.
  auto made = GpuWorkingBuffers::create(ctx_->gpu, 0, 0);
  EXPECT_EQ(made.buf_a.size, 4u);
  EXPECT_EQ(made.buf_b.size, 4u);
  EXPECT_EQ(made.byte_size(), 5'128u + 4 + 4 + 4 + 1'024);
  GpuWorkingBuffers set = fake_set(1000);
  EXPECT_EQ(set.byte_size(), 8'000u + 5'128 + 4 + 4 + 4 + 1'024);
  set.mapped_input.emplace();
  set.mapped_input->size = 100;
  EXPECT_EQ(set.byte_size(), 8'000u + 5'128 + 4 + 4 + 4 + 1'024 + 100);
  // The sum stops at the largest 64-bit value. If it wrapped, a huge set would look small and pass
  // the pool's byte limit.
  set.batch_lut.size = ~std::uint64_t{0};
  EXPECT_EQ(set.byte_size(), ~std::uint64_t{0});
}

TEST_F(GpuPools, NewSetsHaveTheirBuffers) {
  auto set = acquire_working_buffers(*ctx_, 1000);
  ASSERT_TRUE(set);
  using namespace wgpu::buffer_usage;
  EXPECT_EQ(set->capacity, 1000u);
  // One 4-byte word per pixel: 1000 * 4.
  EXPECT_EQ(set->buf_a.size, 4000u);
  EXPECT_EQ(set->buf_a.usage, Storage | CopySrc | CopyDst);
  EXPECT_EQ(set->buf_b.size, 4000u);
  EXPECT_EQ(set->lut.size, 1024u);
  EXPECT_EQ(set->histogram.size, 4096u);
  EXPECT_EQ(set->batch_params.usage, Uniform | CopyDst);
  EXPECT_EQ(set->batch_lut.size, 1024u);
  EXPECT_FALSE(set->mapped_input.has_value());
  // WebGPU reports invalid buffer creation through the device and not through the returned handle,
  // so the recorded fault is checked as well.
  EXPECT_EQ(take_gpu_fault(*ctx_), std::nullopt);
}

TEST_F(GpuPools, StagingBuffersAreWholeWordsAndPooledByBestFit) {
  // 0 bytes still make a 4-byte buffer; 5 bytes a buffer of two words (the
  // library maps whole words only).
  for (auto [request, size] : {std::pair<std::uint64_t, std::uint64_t>{0, 4}, {5, 8}, {8, 8}, {4097, 4100}}) {
    // The result has two layers: the outer one tells whether the call failed, the inner one
    // whether a staging buffer is needed at all. None of these buffers is returned, so the pool
    // stays empty and each round creates its own.
    auto staging = acquire_staging_buffer(*ctx_, 0, request);
    ASSERT_TRUE(staging && *staging) << request;
    EXPECT_EQ((*staging)->size, size) << request;
    EXPECT_EQ((*staging)->buffer.usage, wgpu::buffer_usage::MapRead | wgpu::buffer_usage::CopyDst);
  }
  // A map-readable source needs none and takes nothing from the pool.
  release_staging_buffer(*ctx_, fake_staging(64));
  // The second argument is the usage of the source buffer. The pooled 64 bytes would satisfy 16,
  // so finding them still there shows that the pool was not touched.
  auto none = acquire_staging_buffer(*ctx_, wgpu::buffer_usage::MapRead | wgpu::buffer_usage::Storage, 16);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(staging_sizes(*ctx_), (std::vector<std::uint64_t>{64}));
  // Best fit, no upper bound.
  release_staging_buffer(*ctx_, fake_staging(32));
  // Both 32 and 64 hold 20 bytes and the smaller is taken; only 64 is left for the request of 33,
  // which empties the pool.
  auto fit = acquire_staging_buffer(*ctx_, 0, 20);
  ASSERT_TRUE(fit && *fit);
  EXPECT_EQ((*fit)->size, 32u);
  auto big = acquire_staging_buffer(*ctx_, 0, 33);
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->size, 64u);
  EXPECT_TRUE(ctx_->staging_buffers.empty());
}

TEST_F(GpuPools, StagingPoolHoldsTwoBuffersAndSixtyFourMebibytes) {
  // 67,108,864 is exactly 64 MiB and is kept; one byte more is refused below.
  release_staging_buffer(*ctx_, fake_staging(67'108'864));
  EXPECT_EQ(staging_sizes(*ctx_), (std::vector<std::uint64_t>{67'108'864}));
  ctx_->staging_buffers.clear();
  release_staging_buffer(*ctx_, fake_staging(67'108'865));
  EXPECT_TRUE(ctx_->staging_buffers.empty());
  release_staging_buffer(*ctx_, fake_staging(300));
  release_staging_buffer(*ctx_, fake_staging(100));
  // The third buffer exceeds the count of two, and the largest, 300, is evicted.
  release_staging_buffer(*ctx_, fake_staging(200));
  EXPECT_EQ(staging_sizes(*ctx_), (std::vector<std::uint64_t>{100, 200}));
  // This one is within the limit alone, but it makes a third buffer and is the largest, so it goes
  // out again at once and the smaller two stay.
  release_staging_buffer(*ctx_, fake_staging(67'108'800));
  EXPECT_EQ(staging_sizes(*ctx_), (std::vector<std::uint64_t>{100, 200}));
}

TEST_F(GpuPools, SlotsGrowToAlignedSizesAndNeverShrink) {
  using namespace wgpu::buffer_usage;
  GpuBuffer slot = create_gpu_buffer(ctx_->gpu, "gpu_batch_params", 256, Uniform | CopyDst);
  // 300 rounded up to a multiple of 256 is 512. The next request, 400, already fits, so the slot
  // must keep the same handle and not be created anew.
  ensure_buffer_capacity(slot, *ctx_, "gpu_test_params", Uniform | CopyDst, 300, 256);
  EXPECT_EQ(slot.size, 512u);
  const auto handle = slot.get();
  ensure_buffer_capacity(slot, *ctx_, "gpu_test_params", Uniform | CopyDst, 400, 256);
  EXPECT_EQ(slot.size, 512u);
  EXPECT_EQ(slot.get(), handle);
  // Alignment below 4 counts as 4; a request of 0 as 1.
  GpuBuffer small;
  // The slot starts without a buffer and is created here: 0 becomes 1, which rounds up to 4. The
  // request of 5 then rounds to 8 and replaces it.
  ensure_buffer_capacity(small, *ctx_, "gpu_test_slot", Storage | CopyDst, 0, 0);
  EXPECT_EQ(small.size, 4u);
  ensure_buffer_capacity(small, *ctx_, "gpu_test_slot", Storage | CopyDst, 5, 1);
  EXPECT_EQ(small.size, 8u);
  EXPECT_EQ(take_gpu_fault(*ctx_), std::nullopt);
}

TEST_F(GpuPools, PackedRgbWordsAreCheckedBeforeTheyAreWritten) {
  auto set = acquire_working_buffers(*ctx_, 6);
  ASSERT_TRUE(set);
  const std::vector<std::uint8_t> words(4 * 6, 7);
  struct Case {
    std::uint32_t w, h;
    CoreError::Kind kind;
    std::string text;
  };
  // The dimensions are checked first, then the capacity. In the last row the 24 bytes are also too
  // few for 7 pixels, yet the capacity is the error reported.
  const Case cases[] = {
      {0, 3, CoreError::Kind::DimensionError, "image dimensions cannot be zero: 0×3"},
      {65536, 4097, CoreError::Kind::DimensionError, mavrel::raster::pixel_limit_message(65536ull * 4097)},
      {7, 1, CoreError::Kind::ValueError, "GPU buffer capacity 6 < image size 7"},
  };
  for (const Case& c : cases) {
    auto r = upload_packed_rgb_words(*set, *ctx_, words, c.w, c.h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(upload_packed_rgb_words(*set, *ctx_, words, 3, 2));
}

// A poisoned pool lock fails acquiring and makes returns drop silently; it
// stays poisoned, so the test runs in a process of its own.
TEST(GpuPoolsDeathTest, PoisonedLocks) {
  // The macro supplies `s`, which collects the checks made in the new process. The pipeline-cache
  // lock is poisoned only after reset_gpu_caches, so the reset meets poisoned pools while the
  // cache lock is still usable.
  MAVREL_GPU_FRESH_PROCESS({
    auto made = gpu_context();
    s.check(made.has_value(), "context");
    if (!made) return;
    GpuContext& ctx = **made;
    ctx.working_pool_lock.poison();
    ctx.staging_pool_lock.poison();
    auto set = acquire_working_buffers(ctx, 10);
    s.check(!set && set.error().kind() == CoreError::Kind::InternalError &&
                set.error().message() == "GPU working-buffer pool lock is poisoned",
            "working pool poisoned");
    auto staging = acquire_staging_buffer(ctx, 0, 10);
    s.check(!staging && staging.error().message() == "GPU staging-buffer pool lock is poisoned",
            "staging pool poisoned");
    release_working_buffers(ctx, fake_set(10));
    release_staging_buffer(ctx, fake_staging(10));
    s.check(ctx.working_buffers.empty() && ctx.staging_buffers.empty(), "returns dropped");
    reset_gpu_caches(ctx);  // leaves poisoned stores alone, no error
    ctx.pipeline_cache.lock.poison();
    auto compiled = pipeline_cache_get_or_compile(ctx, triple_variant());
    s.check(!compiled && compiled.error().kind() == CoreError::Kind::InternalError &&
                compiled.error().message() == "GPU pipeline-cache lock is poisoned",
            "cache poisoned");
  });
}

}  // namespace
