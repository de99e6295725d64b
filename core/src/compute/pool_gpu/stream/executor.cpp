/*
 * Runs compiled image graphs on the GPU as a bounded stream of jobs. A job passes admission, where
 * an id and budget are charged, then waits in the queue, travels in a grouped submission ended by
 * a mappable fence buffer, and becomes ready once that fence maps. Results leave as host images
 * read from shared staging memory or as resident images that keep their GPU buffer and a budget
 * lease. Progress happens only inside calls, which poll, dispatch and sleep, and only the budget
 * is locked here, so calls on one executor must not overlap. A failure while fetching a result
 * cancels the remaining work and closes the executor.
 */
#include "compute/pool_gpu/stream/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu::stream {
namespace {

namespace wgpu = device::wgpu;
namespace usage = wgpu::buffer_usage;
using Clock = std::chrono::steady_clock;

// Age in nanoseconds beyond which wait_progress gives up on an in-flight submission and declares
// the device lost. It is atomic and process-wide, so a change applies to every executor from its
// next pass through the wait loop.
std::atomic<std::int64_t> completion_limit_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
// While set, poll_completions still polls the device but moves nothing out of flight, so
// submissions age until the limit above is passed.
std::atomic<bool> hold_completions{false};

// Ceilings on the summed work units and operations of one group. They only stop further jobs from
// joining: the first job is taken without this check, so a single job above either ceiling is
// still sent, alone.
constexpr std::uint64_t MAX_GROUP_WORK = 2'147'483'648ULL;
constexpr std::uint64_t MAX_GROUP_OPS = 256;

GpuStreamError error(std::optional<std::uint64_t> id, std::string message, BatchInputKey key, std::string_view at,
                     GpuBatchErrorKind kind) {
  return GpuStreamError{id, std::move(message), std::move(key), at, kind};
}

std::unexpected<GpuStreamError> fail(std::optional<std::uint64_t> id, std::string message, BatchInputKey key,
                                     std::string_view at, GpuBatchErrorKind kind) {
  return std::unexpected(error(id, std::move(message), std::move(key), at, kind));
}

// The fault check of creation and admission: a fault empties the caches and
// gives "GPU device unavailable during <label>: <fault>".
std::optional<std::string> device_fault(GpuContext& ctx, std::string_view label) {
  const auto fault = take_gpu_fault(ctx);
  if (!fault) return std::nullopt;
  reset_gpu_caches(ctx);
  return gpu_device_unavailable(label, *fault).text();
}

// An 8-byte staging buffer that copies 4 bytes of `source`, submitted with
// `commands` before it; returns the fence whose mapping tells that the
// submission finished.
std::shared_ptr<GpuStreamReadback> submit_with_fence(GpuContext& ctx, std::vector<device::CommandBufferHandle> commands,
                                                     std::shared_ptr<GpuStreamReadback> fence,
                                                     const std::vector<std::pair<const GpuBuffer*, std::uint64_t>>& copies,
                                                     std::string_view label) {
  // The closure captures locals by reference, including the command handles, so it must have
  // finished before this function goes on.
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    wgpu::LabelledDescriptor desc{nullptr, wgpu::StringView::of(label)};
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, &desc));
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const auto& [source, bytes] = copies[i];
      p.command_encoder_copy_buffer_to_buffer(encoder.get(), source->get(), 0, fence->buffer.get(), at, bytes);
      // This running offset has to agree with the offsets dispatch_queued_jobs records for each
      // job, because take_ready reads the mapped memory at those recorded positions.
      at += arena_bytes(bytes);
    }
    // The copies go last in the submission, so they read the terminal buffers after the jobs' own
    // commands have written them.
    commands.emplace_back(p.command_encoder_finish(encoder.get(), nullptr));
    std::vector<wgpu::CommandBuffer> raw;
    raw.reserve(commands.size());
    for (const auto& c : commands) raw.push_back(c.get());
    p.queue_submit(ctx.gpu.queue, raw.size(), raw.data());
  });
  // Mapping is requested only after the submit. WebGPU refuses a submission that uses a buffer
  // with a pending map, and a map requested afterwards resolves once the earlier work on that
  // buffer is done, which is what makes it a completion signal.
  fence->mapping = request_mapping(ctx, fence->size, fence->buffer, wgpu::map_mode::Read);
  return fence;
}

std::shared_ptr<GpuStreamReadback> new_staging(GpuContext& ctx, std::uint64_t bytes, BudgetReservation reservation) {
  auto r = std::make_shared<GpuStreamReadback>();
  r->ctx = &ctx;
  r->size = bytes;
  r->buffer = create_gpu_buffer(ctx.gpu, "gpu_readback_staging", bytes, usage::MapRead | usage::CopyDst);
  // The staging buffer carries its own share of the budget, so that share stays charged for as
  // long as any completed job still holds the readback.
  r->reservation = std::move(reservation);
  return r;
}

// The end of a wait that got no answer: the device is lost for the process.
void lose_device(GpuContext& ctx, std::string text) {
  mark_device_lost(ctx, std::move(text));
  // The exchange lets just one caller destroy the device, however many executors see the loss.
  // Events are processed right after so that callbacks set off by the destruction can be
  // delivered.
  if (!ctx.device_destroyed.exchange(true)) {
    device::run_on_gpu_thread([&] {
      ctx.gpu.procs->device_destroy(ctx.gpu.device);
      ctx.gpu.procs->instance_process_events(ctx.gpu.instance);
    });
  }
}

}  // namespace

void set_stream_completion_limit_for_tests(std::chrono::nanoseconds limit) { completion_limit_ns.store(limit.count()); }
void hold_stream_completions_for_tests(bool hold) { hold_completions.store(hold); }

GpuStreamReadback::~GpuStreamReadback() {
  // A readback that was default-built, or whose mapping never succeeded, has nothing to unmap. The
  // last job of a group to let go of the shared fence ends up here.
  if (ctx && buffer && mapped()) unmap_buffer(*ctx, buffer);
}

// ---------------------------------------------------------------------------
// Creation, admission, policy, statistics

GpuStreamExecutor::GpuStreamExecutor(const GpuStreamOptions& options, GpuContext& ctx)
    : options_(options), ctx_(&ctx), budget_(std::make_shared<ResourceBudget>(options.gpu_bytes, options.host_bytes)) {}

GpuStreamExecutor::~GpuStreamExecutor() { close(); }

StreamResult<std::unique_ptr<GpuStreamExecutor>> GpuStreamExecutor::create(const GpuStreamOptions& options) {
  // Zero bounds are refused up front; group_size divides by max_in_flight, and a zero there would
  // also keep dispatch from ever sending anything.
  if (options.max_jobs == 0 || options.max_in_flight == 0 || options.gpu_bytes == 0 || options.host_bytes == 0) {
    return fail(std::nullopt, "all resource bounds must be nonzero", {}, stage::SETUP, GpuBatchErrorKind::Limit);
  }
  auto ctx = gpu_context();
  if (!ctx) return fail(std::nullopt, ctx.error().text(), {}, stage::SETUP, GpuBatchErrorKind::Execution);
  if (auto fault = device_fault(**ctx, "GPU batch setup")) {
    return fail(std::nullopt, std::move(*fault), {}, stage::SETUP, GpuBatchErrorKind::Execution);
  }
  return std::unique_ptr<GpuStreamExecutor>(new GpuStreamExecutor(options, **ctx));
}

std::uint64_t GpuStreamExecutor::group_size() const {
  // Rounds up, so that max_in_flight full groups can hold max_jobs jobs: 10 jobs over 4
  // submissions gives (10 + 4 - 1) / 4 = 3 per group.
  return (options_.max_jobs + options_.max_in_flight - 1) / options_.max_in_flight;
}

StreamResult<std::uint64_t> GpuStreamExecutor::submit(const image::CoreImage& image, BatchInputKey key,
                                                      std::uint64_t metadata_bytes) {
  using Kind = GpuBatchErrorKind;
  if (closed_) return fail(std::nullopt, "executor is closed", std::move(key), stage::ADMISSION, Kind::State);
  if (!id_available_) return fail(std::nullopt, "job ID exhausted", std::move(key), stage::ADMISSION, Kind::Limit);
  // The id is used up here even if admission fails later, so errors can name it and it is never
  // handed out twice. UINT64_MAX is itself a valid last id; after it the flag blocks further
  // submissions instead of letting the counter wrap to 0.
  const std::uint64_t id = next_id_;
  if (id == UINT64_MAX) id_available_ = false;
  else next_id_ = id + 1;

  if (auto fault = device_fault(*ctx_, "GPU batch admission")) {
    return fail(id, std::move(*fault), std::move(key), stage::ADMISSION, Kind::Execution);
  }
  const std::uint64_t key_bytes = key.host_bytes();
  // Checked before compiling, so a key that could never fit does not cost a graph compilation.
  if (options_.host_bytes < key_bytes) {
    return fail(id, "input key exceeds host budget", std::move(key), stage::ADMISSION, Kind::Limit);
  }
  StreamWorkCounter counter;
  auto compiled = compile_stream_graph(image, device_limits(*ctx_), 0, counter);
  if (!compiled) return fail(id, compiled.error().text(), std::move(key), stage::ADMISSION, Kind::Unsupported);
  GpuStreamGraph& graph = **compiled;

  const auto retained = support::checked_add(graph.source_host_bytes, metadata_bytes);
  if (!retained) return fail(id, "metadata byte count overflow", std::move(key), stage::ADMISSION, Kind::Limit);
  // Stored back into the graph before encoding, so the graph passed to encode_stream_job already
  // accounts for the caller's metadata.
  graph.source_host_bytes = *retained;
  std::optional<std::uint64_t> host = support::checked_add(graph.host_estimate, *retained);
  if (host) host = support::checked_add(*host, metadata_bytes);
  if (host) host = support::checked_add(*host, key_bytes);
  if (!host) return fail(id, "host budget arithmetic overflow", std::move(key), stage::ADMISSION, Kind::Limit);
  const std::uint64_t gpu = graph.gpu_estimate;
  // A job larger than the whole cap can never run and gets Limit, while one that merely does not
  // fit at present gets QueueFull below and may be retried once results and leases are released.
  if (gpu > options_.gpu_bytes || *host > options_.host_bytes) {
    return fail(id,
                "job needs " + std::to_string(gpu) + " GPU and " + std::to_string(*host) +
                    " host bytes; configured caps are " + std::to_string(options_.gpu_bytes) + " and " +
                    std::to_string(options_.host_bytes),
                std::move(key), stage::ADMISSION, Kind::Limit);
  }
  {
    std::lock_guard held(budget_->lock);
    // Subtracting from the cap avoids overflow in the sum and cannot wrap, since the check above
    // proved the job no larger than the cap. With a cap of 100 and a job of 30, 70 bytes in use
    // still admits it and 71 does not.
    if (live_jobs_ >= options_.max_jobs || budget_->gpu_in_use > options_.gpu_bytes - gpu ||
        budget_->host_in_use > options_.host_bytes - *host) {
      return fail(id, "live work or returned GPU leases fill the resource budget", std::move(key), stage::ADMISSION,
                  Kind::QueueFull);
    }
    // Test and charge happen under one lock, because resident leases share this budget and may
    // outlive the steps that made them. The reservation built next takes over exactly these
    // amounts.
    budget_->gpu_in_use += gpu;
    budget_->host_in_use += *host;
  }
  BudgetReservation reservation(budget_, gpu, *host);
  auto job = encode_stream_job(image, key, id, graph, std::move(reservation), *ctx_);
  if (!job) {
    submissions_ += 1;
    return fail(id, job.error().text(), std::move(key), stage::ADMISSION, Kind::Execution);
  }
  queued_.push_back(std::move(*job));
  // Counts jobs that are queued, in flight or ready; take_ready lowers it, so finished results
  // nobody has fetched still occupy job slots.
  live_jobs_ += 1;
  // Without queueing, submit blocks until this very job is ready. The result stays in ready_ for
  // next_result to hand out, and a failed wait closes the executor.
  if (!options_.queue) {
    if (auto waited = wait_progress(id); !waited) {
      cancel_queued_jobs();
      return std::unexpected(std::move(waited.error()));
    }
  }
  return id;
}

StreamResult<void> GpuStreamExecutor::set_resident_output(bool resident) {
  // The output policy is read at dispatch and not stored per job, so changing it with live jobs
  // would alter the outcome of work already admitted.
  if (live_jobs_ != 0) {
    return fail(std::nullopt, "drain existing work before changing output policy", {}, stage::DRIVER,
                GpuBatchErrorKind::State);
  }
  resident_output_ = resident;
  return {};
}

GpuBatchStats GpuStreamExecutor::stats() {
  GpuBatchStats s;
  std::tie(s.gpu_bytes, s.host_bytes) = budget_->in_use();
  s.live_jobs = live_jobs_;
  s.in_flight = in_flight_.size();
  s.submitted_jobs = submitted_jobs_;
  s.submissions = submissions_;
  s.dispatches = dispatches_;
  s.upload_bytes = upload_bytes_;
  s.readback_bytes = readback_bytes_;
  s.largest_submission = largest_submission_;
  return s;
}

void GpuStreamExecutor::close() {
  // An executor that is closed and drained has nothing to wait for, which makes repeated calls and
  // the destructor after an explicit close cheap.
  if (closed_ && queued_.empty() && in_flight_.empty() && ready_.empty()) return;
  cancel_queued_jobs();
}

// ---------------------------------------------------------------------------
// Grouping and submission

StreamResult<void> GpuStreamExecutor::dispatch_queued_jobs() {
  const std::uint64_t max_buffer = ctx_->limits.max_buffer_size;
  while (!queued_.empty() && in_flight_.size() < options_.max_in_flight) {
    const GpuStreamJob& front = queued_.front();
    // An oversized front job is reported but stays in the queue, so every later dispatch would
    // fail the same way until the queue is cancelled.
    if (arena_bytes(front.output_bytes) > max_buffer) {
      return fail(front.id, "terminal arena exceeds device buffer limit", front.key, stage::DISPATCH,
                  GpuBatchErrorKind::Limit);
    }
    const std::uint64_t g = group_size();
    std::size_t count = 1;
    std::uint64_t arenas = arena_bytes(front.output_bytes);
    std::uint64_t work = front.work_units;
    std::uint64_t ops = front.op_count;
    // Grows the group from the front and stops at the first job that does not fit instead of
    // skipping it, which keeps submission order. With 200 operations gathered, a next job of 60
    // makes 260, above 256, and starts the following group. The arena sum is bounded too because
    // host outputs share one staging buffer.
    if (g > 1 && options_.queue) {
      while (count < g && count < queued_.size()) {
        const GpuStreamJob& next = queued_[count];
        const std::uint64_t a = arenas + arena_bytes(next.output_bytes);
        const std::uint64_t w = work + next.work_units;
        const std::uint64_t o = support::saturating_add(ops, next.op_count);
        if (a > max_buffer || w > MAX_GROUP_WORK || o > MAX_GROUP_OPS) break;
        arenas = a;
        work = w;
        ops = o;
        ++count;
      }
    }
    GpuStreamSubmission sub;
    std::vector<device::CommandBufferHandle> commands;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
      GpuStreamJob job = std::move(queued_.front());
      queued_.pop_front();
      invariant(static_cast<bool>(job.commands), "unsubmitted job owns its command buffer");
      commands.push_back(std::move(job.commands));
      dispatches_ += job.dispatches;
      upload_bytes_ += job.upload_bytes;
      sub.offsets.push_back(offset);
      // Arenas of 256 and 512 bytes give offsets 0 and 256 and a staging size of 768.
      offset += arena_bytes(job.output_bytes);
      sub.jobs.push_back(std::move(job));
    }
    std::vector<std::pair<const GpuBuffer*, std::uint64_t>> copies;
    if (!resident_output_) {
      BudgetReservation paid;
      std::uint64_t output_total = 0;
      for (GpuStreamJob& job : sub.jobs) {
        const std::uint64_t a = arena_bytes(job.output_bytes);
        // Each job pays for its slice of the staging buffer out of its own reservation, so the
        // shared buffer adds nothing to the total admitted by submit.
        paid.absorb(job.reservation.split(a, a));
        // The copy list points into sub.jobs, so that vector must not grow or move until
        // submit_with_fence has returned.
        copies.emplace_back(&job.terminal, copy_bytes(job.output_bytes));
        output_total += job.output_bytes;
      }
      auto staging = new_staging(*ctx_, std::max<std::uint64_t>(4, offset), std::move(paid));
      sub.fence = submit_with_fence(*ctx_, std::move(commands), std::move(staging), copies,
                                    "gpu_stream_terminal_copies");
      sub.host_output = true;
      readback_bytes_ += output_total;
    } else {
      // Resident outputs stay on the GPU, so copying 4 bytes from the first job is enough to get a
      // fence for the whole submission. Its 8 bytes of staging are charged to that first job.
      GpuStreamJob& first = sub.jobs.front();
      auto staging = new_staging(*ctx_, 8, first.reservation.split(8, 8));
      copies.emplace_back(&first.terminal, 4);
      sub.fence = submit_with_fence(*ctx_, std::move(commands), std::move(staging), copies,
                                    "gpu_stream_resident_fence");
    }
    sub.submitted = Clock::now();
    submitted_jobs_ += count;
    submissions_ += 1;
    largest_submission_ = std::max<std::uint64_t>(largest_submission_, count);
    in_flight_.push_back(std::move(sub));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Completion

StreamResult<void> GpuStreamExecutor::poll_completions() {
  if (in_flight_.empty()) return {};
  if (auto polled = poll_device_once(*ctx_, "GPU streaming completion"); !polled) {
    return fail(std::nullopt, polled.error().text(), {}, stage::COMPLETION, GpuBatchErrorKind::Execution);
  }
  if (hold_completions.load()) return {};
  for (std::size_t i = 0; i < in_flight_.size();) {
    // The acquire load makes what was written before the state was published, such as the failure
    // message, visible here.
    const MapCompletion::State state = in_flight_[i].fence->mapping->state.load(std::memory_order_acquire);
    // Pending entries are stepped over, so a later submission can become ready before an earlier
    // one and results are not bound to id order.
    if (state == MapCompletion::State::Pending) {
      ++i;
      continue;
    }
    GpuStreamSubmission sub = std::move(in_flight_[i]);
    // The index stays put after the erase because the next submission slides into this position.
    in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
    if (state != MapCompletion::State::Mapped) {
      // These jobs will never reach take_ready, so they leave the live count here; the clamp keeps
      // the unsigned counter from wrapping.
      live_jobs_ -= std::min<std::uint64_t>(live_jobs_, sub.jobs.size());
      std::string detail = sub.fence->mapping->message;
      if (detail.empty()) detail = "Error occurred when trying to async map a buffer";
      std::string text = "GPU stream completion failed: " + detail;
      lose_device(*ctx_, text);
      const std::uint64_t id = sub.jobs.front().id;
      BatchInputKey key = sub.jobs.front().key;
      return fail(id, std::move(text), std::move(key), stage::COMPLETION, GpuBatchErrorKind::Execution);
    }
    for (std::size_t j = 0; j < sub.jobs.size(); ++j) {
      GpuStreamJob& job = sub.jobs[j];
      GpuStreamCompletedJob done;
      if (sub.host_output) {
        drop_stream_gpu_buffer(std::move(job.terminal));
        job.terminal = GpuBuffer{};
        // The output now lives in staging, so the job gives up its whole GPU share and keeps host
        // room for the output plus twice its retained bytes: 1000 output and 300 retained leaves 0
        // GPU and 1600 host.
        job.reservation.keep_only(0, job.output_bytes + 2 * job.retained_host);
        // Jobs of one group share the fence, and the staging memory stays mapped until the last of
        // them has been taken or dropped.
        done.readback = sub.fence;
        done.offset = sub.offsets[j];
      } else {
        const std::uint64_t a = arena_bytes(job.output_bytes);
        // A resident job keeps its terminal arena charged on the GPU. With an arena of 1024, 100
        // retained GPU and 300 retained host bytes, it holds 1124 GPU and 2 * 1324 = 2648 host.
        // take_ready splits off these same amounts for the lease, so both formulas must change
        // together.
        job.reservation.keep_only(job.retained_gpu + a, 2 * (job.retained_host + a));
      }
      done.job = std::move(job);
      ready_.push_back(std::move(done));
    }
  }
  return {};
}

StreamResult<void> GpuStreamExecutor::wait_progress(std::optional<std::uint64_t> wanted) {
  for (;;) {
    // Polling comes before dispatching so that slots freed by finished submissions are refilled in
    // the same pass.
    if (auto polled = poll_completions(); !polled) return polled;
    if (wanted) {
      for (const auto& r : ready_) {
        if (r.job.id == *wanted) return {};
      }
    } else if (!ready_.empty()) {
      return {};
    }
    if (auto sent = dispatch_queued_jobs(); !sent) return sent;
    // Dispatch leaves nothing in flight only when the queue is empty as well, so there is no more
    // progress to wait for. Success therefore does not promise that a result is ready.
    if (in_flight_.empty()) return {};
    const auto limit = std::chrono::nanoseconds(completion_limit_ns.load());
    const auto now = Clock::now();
    for (const auto& sub : in_flight_) {
      // One overdue submission condemns the device for everybody, while the error names the first
      // job of the front submission, which need not be the overdue one.
      if (now - sub.submitted > limit) {
        lose_device(*ctx_, "GPU streaming completion timed out after 30s");
        const auto& oldest = in_flight_.front().jobs.front();
        return fail(oldest.id, "GPU submission timed out", {}, stage::COMPLETION, GpuBatchErrorKind::Execution);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------------------
// Results

StreamResult<GpuBatchResult> GpuStreamExecutor::take_ready() {
  // The caller must make sure ready_ is not empty. The job leaves the live count before its output
  // is read, so a failed readback does not keep a slot.
  GpuStreamCompletedJob done = std::move(ready_.front());
  ready_.pop_front();
  live_jobs_ -= 1;
  GpuStreamJob& job = done.job;
  GpuBatchResult result;
  result.job_id = job.id;
  result.key = job.key;
  if (done.readback) {
    const std::uint64_t n = copy_bytes(job.output_bytes);
    const std::uint8_t* bytes = mapped_range(*ctx_, done.readback->buffer, done.offset, n);
    if (!bytes) {
      return fail(job.id, "bad readback buffer", job.key, stage::READBACK, GpuBatchErrorKind::Execution);
    }
    // The span is cut to the exact output length, not the copy size n, and points into mapped
    // staging memory that done.readback keeps alive during the conversion.
    auto host = materialize_native_image(job.result_template, job.width, job.height, job.output_mode,
                                         std::span(bytes, job.output_bytes));
    if (!host) {
      return fail(job.id, host.error().text(), job.key, stage::MATERIALIZATION, GpuBatchErrorKind::Execution);
    }
    result.payload = std::move(*host);
    job.reservation.release();
    return result;
  }
  invariant(static_cast<bool>(job.terminal), "resident terminal buffer retained");
  const std::uint64_t a = arena_bytes(job.output_bytes);
  // The lease moves into the resident image, so the budget stays charged after the job has left
  // the executor and can make later submissions report QueueFull.
  BudgetReservation lease = job.reservation.split(job.retained_gpu + a, 2 * (job.retained_host + a));
  job.reservation.release();
  result.payload = std::make_shared<GpuResidentImage>(std::move(job.result_template), job.output_mode, *ctx_,
                                                      std::move(job.terminal), std::move(lease), job.output_bytes,
                                                      job.width, job.height);
  return result;
}

StreamResult<std::optional<GpuBatchResult>> GpuStreamExecutor::next_result() {
  if (closed_) return std::optional<GpuBatchResult>();
  auto run = [&]() -> StreamResult<std::optional<GpuBatchResult>> {
    if (auto ok = poll_completions(); !ok) return std::unexpected(ok.error());
    // While results are available, a partial group is held back to gather more jobs. With a group
    // size of 3, two queued jobs wait if something is ready but are sent at once if nothing is.
    if (ready_.empty() || queued_.size() >= group_size()) {
      if (auto ok = dispatch_queued_jobs(); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = poll_completions(); !ok) return std::unexpected(ok.error());
    if (ready_.empty() && !in_flight_.empty()) {
      if (auto ok = wait_progress(std::nullopt); !ok) return std::unexpected(ok.error());
    }
    // An empty optional without an error means that nothing is ready, in flight or queued.
    if (ready_.empty()) return std::optional<GpuBatchResult>();
    auto taken = take_ready();
    if (!taken) return std::unexpected(taken.error());
    return std::optional<GpuBatchResult>(std::move(*taken));
  };
  auto result = run();
  // Any error ends the stream: other finished results are discarded, and later calls return an
  // empty optional because the executor is closed.
  if (!result) cancel_queued_jobs();
  return result;
}

// ---------------------------------------------------------------------------
// Cancellation

void GpuStreamExecutor::cancel_queued_jobs() {
  if (!queued_.empty()) {
    GpuStreamSubmission sub;
    while (!queued_.empty()) {
      GpuStreamJob job = std::move(queued_.front());
      queued_.pop_front();
      // Dropping the command buffer means the job's dispatches never run, yet its buffers are kept
      // in a fenced submission until the queue has passed the fence. This entry is added
      // regardless of max_in_flight.
      job.commands = device::CommandBufferHandle();
      sub.offsets.push_back(0);
      sub.jobs.push_back(std::move(job));
    }
    GpuStreamJob& first = sub.jobs.front();
    invariant(static_cast<bool>(first.terminal), "cancelled job retains its buffer");
    auto staging = new_staging(*ctx_, 8, first.reservation.split(8, 8));
    std::vector<std::pair<const GpuBuffer*, std::uint64_t>> copies{{&first.terminal, 4}};
    sub.fence = submit_with_fence(*ctx_, {}, std::move(staging), copies, "gpu_stream_cancel_upload_fence");
    sub.submitted = Clock::now();
    in_flight_.push_back(std::move(sub));
    submissions_ += 1;
  }
  ready_.clear();
  while (!in_flight_.empty()) {
    // The queue is empty by now, so waiting sends nothing new and only drains. If the wait fails,
    // the remaining submissions are abandoned instead of being waited for again.
    if (auto waited = wait_progress(std::nullopt); !waited) {
      in_flight_.clear();
      break;
    }
    ready_.clear();
  }
  ready_.clear();
  // Clearing ready_ bypasses the decrement in take_ready, so the count is reset by hand.
  live_jobs_ = 0;
  closed_ = true;
}

// ---------------------------------------------------------------------------
// Downloads of resident results

CoreResult<image::CoreImage> GpuResidentImage::download() {
  // Held for the entire download, so concurrent callers on one image take turns; each makes its
  // own staging buffer and the resident buffer is only read.
  std::lock_guard held(download_lock_);
  if (auto clean = ensure_no_gpu_fault(*ctx_, "resident GPU download"); !clean) return std::unexpected(clean.error());
  const std::uint64_t n = copy_bytes(length_);
  GpuBuffer staging = create_gpu_buffer(ctx_->gpu, "gpu_readback_staging", std::max<std::uint64_t>(4, n),
                                        usage::MapRead | usage::CopyDst);
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx_->gpu.procs;
    const std::string_view label = "gpu_stream_download";
    wgpu::LabelledDescriptor desc{nullptr, wgpu::StringView::of(label)};
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx_->gpu.device, &desc));
    p.command_encoder_copy_buffer_to_buffer(encoder.get(), buffer_.get(), 0, staging.get(), 0, n);
    submit_single_command_buffer(*ctx_, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
  });
  auto bytes = read_mapped_buffer(*ctx_, n, staging);
  if (!bytes) return std::unexpected(bytes.error());
  // The copy size n can differ from the image length, so only length_ bytes are passed on.
  return materialize_native_image(template_, width_, height_, mode_, std::span(bytes->data(), length_));
}

}  // namespace mavrel::compute::pool_gpu::stream
