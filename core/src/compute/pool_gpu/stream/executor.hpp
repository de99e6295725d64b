#pragma once
// The streaming executor: many independent images through the GPU under
// fixed device and host byte budgets and a bound on live jobs.
//
// `submit` compiles the image's pending operations into a stream graph,
// estimates and reserves its bytes, records its commands at once and queues
// the job; `next_result` groups queued jobs into queue submissions (each
// fenced by the mapping of one small staging buffer), polls without
// blocking, and hands results out first in, first out, as host images or as
// GPU-resident images whose bytes stay on the device until downloaded.
// Everything runs on the calling thread; the owner calls one operation at a
// time. The budget has its own mutex (resident images give their share back
// from any thread).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "compute/pool_gpu/stream/budget.hpp"
#include "compute/pool_gpu/stream/job.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_gpu::stream {

template <class T>
using StreamResult = std::expected<T, GpuStreamError>;

struct GpuStreamOptions {
  bool queue = true;
  std::uint64_t gpu_bytes = 536'870'912;
  std::uint64_t host_bytes = 268'435'456;
  std::uint64_t max_jobs = 64;
  std::uint64_t max_in_flight = 2;
};

// A job's result kept on the device; shared by reference count. Releasing
// the last reference releases the buffer and gives the lease back to the
// budget, whether or not the executor still exists.
class GpuResidentImage {
 public:
  GpuResidentImage(ResultTemplate result_template, std::string mode, GpuContext& ctx, GpuBuffer buffer,
                   BudgetReservation lease, std::uint64_t length, std::uint32_t width, std::uint32_t height)
      : template_(std::move(result_template)), mode_(std::move(mode)), ctx_(&ctx), buffer_(std::move(buffer)),
        lease_(std::move(lease)), length_(length), width_(width), height_(height) {}

  const std::string& mode() const { return mode_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t length() const { return length_; }

  // A host copy of the bytes (downloads of one image run one at a time).
  CoreResult<image::CoreImage> download();

 private:
  ResultTemplate template_;
  std::string mode_;
  GpuContext* ctx_;
  GpuBuffer buffer_;
  BudgetReservation lease_;
  std::uint64_t length_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::mutex download_lock_;
};

struct GpuBatchResult {
  std::uint64_t job_id = 0;
  BatchInputKey key;
  std::variant<std::shared_ptr<GpuResidentImage>, image::CoreImage> payload;
};

struct GpuBatchStats {
  std::uint64_t gpu_bytes = 0;
  std::uint64_t host_bytes = 0;
  std::uint64_t live_jobs = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t submitted_jobs = 0;
  std::uint64_t submissions = 0;
  std::uint64_t dispatches = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t readback_bytes = 0;
  std::uint64_t largest_submission = 0;
};

// The staging buffer of one submission (the readback of a host-output
// group, or an 8-byte fence) with the bytes that pay for it.
struct GpuStreamReadback {
  GpuContext* ctx = nullptr;
  GpuBuffer buffer;
  BudgetReservation reservation;
  std::uint64_t size = 0;
  std::shared_ptr<MapCompletion> mapping;

  GpuStreamReadback() = default;
  GpuStreamReadback(const GpuStreamReadback&) = delete;
  GpuStreamReadback& operator=(const GpuStreamReadback&) = delete;
  ~GpuStreamReadback();
  bool mapped() const { return mapping && mapping->state.load() == MapCompletion::State::Mapped; }
};

struct GpuStreamSubmission {
  std::vector<GpuStreamJob> jobs;
  std::vector<std::uint64_t> offsets;
  std::chrono::steady_clock::time_point submitted;
  std::shared_ptr<GpuStreamReadback> fence;  // its mapping completes the submission
  bool host_output = false;                  // the fence is the jobs' readback
};

struct GpuStreamCompletedJob {
  GpuStreamJob job;
  std::shared_ptr<GpuStreamReadback> readback;  // host output only
  std::uint64_t offset = 0;
};

class GpuStreamExecutor {
 public:
  static StreamResult<std::unique_ptr<GpuStreamExecutor>> create(const GpuStreamOptions& options);
  ~GpuStreamExecutor();
  GpuStreamExecutor(const GpuStreamExecutor&) = delete;
  GpuStreamExecutor& operator=(const GpuStreamExecutor&) = delete;

  StreamResult<std::uint64_t> submit(const image::CoreImage& image, BatchInputKey key, std::uint64_t metadata_bytes);
  StreamResult<std::optional<GpuBatchResult>> next_result();
  StreamResult<void> set_resident_output(bool resident);
  GpuBatchStats stats();
  void close();

  // The steps of the work, also used by tests.
  StreamResult<void> dispatch_queued_jobs();
  StreamResult<void> poll_completions();
  StreamResult<void> wait_progress(std::optional<std::uint64_t> wanted);
  void cancel_queued_jobs();

  bool closed() const { return closed_; }

 private:
  GpuStreamExecutor(const GpuStreamOptions& options, GpuContext& ctx);
  std::uint64_t group_size() const;
  StreamResult<GpuBatchResult> take_ready();

  GpuStreamOptions options_;
  GpuContext* ctx_;
  std::shared_ptr<ResourceBudget> budget_;
  bool id_available_ = true;
  std::uint64_t next_id_ = 0;
  std::deque<GpuStreamJob> queued_;
  std::deque<GpuStreamSubmission> in_flight_;
  std::deque<GpuStreamCompletedJob> ready_;
  std::uint64_t live_jobs_ = 0;
  std::uint64_t submitted_jobs_ = 0;
  std::uint64_t submissions_ = 0;
  std::uint64_t dispatches_ = 0;
  std::uint64_t upload_bytes_ = 0;
  std::uint64_t readback_bytes_ = 0;
  std::uint64_t largest_submission_ = 0;
  bool resident_output_ = false;
  bool closed_ = false;
};

// Test seams: the completion limit of a submission (30 s), and a hold that
// makes completion polls ignore finished submissions (so that one stays
// outstanding). Process-wide.
void set_stream_completion_limit_for_tests(std::chrono::nanoseconds limit);
void hold_stream_completions_for_tests(bool hold);

}  // namespace mavrel::compute::pool_gpu::stream
