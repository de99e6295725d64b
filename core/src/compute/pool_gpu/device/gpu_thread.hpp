#pragma once
// The GPU thread: the one thread that makes every call into the WebGPU
// library. The device is bound to the thread that created it (a call from
// another thread loses it), so the device layer hands whole device steps
// (set-up, compile, upload, submit, poll, map) to this thread and waits for
// them; the thread lives for the process.
//
// A step runs to completion before the next one starts, in the order they
// were handed over. `run` blocks the caller until its step returned and
// gives back the step's result; an exception thrown by the step is rethrown
// to the caller. Called on the GPU thread itself (from inside a step), `run`
// executes the step inline.
//
// The GPU thread never takes the interpreter lock and never logs: log
// records made during a step (`gpu_log`, also from the library's device
// callbacks, which run inside its calls) travel back with the step, and the
// caller emits them after `run` returned, on its own thread. Records of
// posted steps are emitted by the next caller of `run`.
//
// `post` hands over a step without waiting (releasing a handle); in a
// process forked after the thread started there is no GPU thread, and posted
// steps are dropped.
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace mavrel::compute::pool_gpu::device {

// The log target of the GPU back end.
inline constexpr std::string_view GPU_LOG_TARGET = "compute::gpu";

struct GpuLogRecord {
  support::LogLevel level = support::LogLevel::Debug;
  std::string message;
};

// Records a log line of the GPU back end. On the GPU thread it joins the
// records of the running step; on any other thread it is logged at once.
void gpu_log(support::LogLevel level, std::string message);

// Whether the calling thread is the GPU thread.
bool on_gpu_thread();

// Whether this process has (or may start) the GPU thread: false in a child
// forked after the thread started.
bool gpu_thread_available();

namespace gpu_thread_detail {

// Runs `step` on the GPU thread, waits for it, emits the records it logged
// on the calling thread, and rethrows the step's exception.
void run_step(const std::function<void()>& step);

}  // namespace gpu_thread_detail

// Runs `step` (a callable without arguments) on the GPU thread and returns
// its result. Inline when already on the GPU thread.
template <class Step>
auto run_on_gpu_thread(Step&& step) -> std::invoke_result_t<Step&> {
  using Result = std::invoke_result_t<Step&>;
  if (on_gpu_thread()) return step();
  if constexpr (std::is_void_v<Result>) {
    gpu_thread_detail::run_step([&] { step(); });
  } else {
    std::optional<Result> result;
    gpu_thread_detail::run_step([&] { result.emplace(step()); });
    return std::move(*result);
  }
}

// While alive, the steps this thread runs keep their log records here
// instead of emitting them; `emit` sends them on. For callers that must not
// log while other threads wait for them (the set-up, inside its run-once
// cell: a waiting thread may hold the interpreter lock the log bridge needs).
class DeferredGpuLogs {
 public:
  DeferredGpuLogs();
  ~DeferredGpuLogs();
  DeferredGpuLogs(const DeferredGpuLogs&) = delete;
  DeferredGpuLogs& operator=(const DeferredGpuLogs&) = delete;
  // Stops deferring and logs what was kept, in order.
  void emit();

 private:
  std::vector<GpuLogRecord> records_;
  bool active_ = true;
};

// Hands `step` to the GPU thread without waiting (inline on it).
void post_to_gpu_thread(std::function<void()> step);

}  // namespace mavrel::compute::pool_gpu::device
