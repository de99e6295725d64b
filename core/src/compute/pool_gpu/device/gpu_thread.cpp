#include "compute/pool_gpu/device/gpu_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_gpu::device {

namespace {

// One handed-over step: the work, and for a waited step its completion and
// the records it logged.
struct Step {
  std::function<void()> work;  // posted steps own their work
  const std::function<void()>* borrowed = nullptr;  // waited steps borrow the caller's
  std::vector<GpuLogRecord> records;
  std::exception_ptr failure;
  bool done = false;  // under the thread's mutex
  bool waited = false;
};

// The records of the running step (GPU thread only).
thread_local std::vector<GpuLogRecord>* t_step_records = nullptr;
thread_local bool t_is_gpu_thread = false;
thread_local std::vector<GpuLogRecord>* t_deferred = nullptr;

class GpuThread {
 public:
  GpuThread() : owner_pid_(getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  void submit(Step* step) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(step);
    }
    wake_.notify_one();
  }

  // Waits until `step` is done. The mutex and the condition variable live
  // for the process, so the worker never touches a step after it let the
  // waiter go.
  void wait(Step* step) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return step->done; });
  }

  // Records of posted steps, for the next waiting caller to emit.
  std::vector<GpuLogRecord> take_orphan_records() {
    std::lock_guard lock(mutex_);
    return std::exchange(orphan_records_, {});
  }

  pid_t owner_pid() const { return owner_pid_; }

 private:
  void loop() {
    t_is_gpu_thread = true;
    for (;;) {
      Step* step = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        step = queue_.front();
        queue_.pop_front();
      }
      t_step_records = &step->records;
      try {
        if (step->borrowed) {
          (*step->borrowed)();
        } else {
          step->work();
        }
      } catch (...) {
        step->failure = std::current_exception();
      }
      t_step_records = nullptr;
      if (step->waited) {
        {
          std::lock_guard lock(mutex_);
          step->done = true;
        }
        done_.notify_all();
      } else {
        if (!step->records.empty()) {
          std::lock_guard lock(mutex_);
          for (GpuLogRecord& r : step->records) orphan_records_.push_back(std::move(r));
        }
        delete step;  // a failure of a posted step (a release) has nobody to go to
      }
    }
  }

  const pid_t owner_pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Step*> queue_;
  std::vector<GpuLogRecord> orphan_records_;
};

std::atomic<GpuThread*> g_thread{nullptr};
std::once_flag g_start_once;

GpuThread& gpu_thread() {
  std::call_once(g_start_once, [] {
    // Never destroyed: steps may be posted while the process exits.
    g_thread.store(new GpuThread(), std::memory_order_release);
  });
  return *g_thread.load(std::memory_order_acquire);
}

void emit_records(std::vector<GpuLogRecord> records) {
  if (t_deferred != nullptr) {
    for (GpuLogRecord& r : records) t_deferred->push_back(std::move(r));
    return;
  }
  for (const GpuLogRecord& r : records) support::log(GPU_LOG_TARGET, r.level, r.message);
}

}  // namespace

void gpu_log(support::LogLevel level, std::string message) {
  if (t_step_records != nullptr) {
    if (support::log_enabled(level)) t_step_records->push_back(GpuLogRecord{level, std::move(message)});
    return;
  }
  support::log(GPU_LOG_TARGET, level, message);
}

bool on_gpu_thread() { return t_is_gpu_thread; }

bool gpu_thread_available() {
  GpuThread* thread = g_thread.load(std::memory_order_acquire);
  return thread == nullptr || thread->owner_pid() == getpid();
}

namespace gpu_thread_detail {

void run_step(const std::function<void()>& work) {
  invariant(gpu_thread_available(), "GPU thread used in a forked child process");
  GpuThread& thread = gpu_thread();
  Step step;
  step.borrowed = &work;
  step.waited = true;
  thread.submit(&step);
  {
    // The GPU thread works for this one meanwhile.
    const support::BusyPause pause;
    thread.wait(&step);
  }
  emit_records(thread.take_orphan_records());
  emit_records(std::move(step.records));
  if (step.failure) std::rethrow_exception(step.failure);
}

}  // namespace gpu_thread_detail

DeferredGpuLogs::DeferredGpuLogs() {
  // Only the outermost deferral keeps records; an inner one is a no-op.
  if (t_deferred == nullptr) {
    t_deferred = &records_;
  } else {
    active_ = false;
  }
}

DeferredGpuLogs::~DeferredGpuLogs() { emit(); }

void DeferredGpuLogs::emit() {
  if (!active_) return;
  active_ = false;
  t_deferred = nullptr;
  emit_records(std::move(records_));
}

void post_to_gpu_thread(std::function<void()> work) {
  if (on_gpu_thread()) {
    work();
    return;
  }
  if (!gpu_thread_available()) return;
  auto* step = new Step();
  step->work = std::move(work);
  gpu_thread().submit(step);
}

}  // namespace mavrel::compute::pool_gpu::device
