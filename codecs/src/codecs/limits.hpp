#pragma once
// The per-call limits controller: cancellation, a work budget and a progress
// count, polled by every codec loop through `checkpoint`. A call without a
// controller passes a null pointer and every checkpoint succeeds.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "codecs/error.hpp"

namespace mavrel::codecs {

class LimitsController {
 public:
  // Absent budget: no controller. 2^64 - 1: a controller without a budget.
  static std::optional<LimitsController> create(std::optional<std::uint64_t> budget, LimitResource resource);

  // nullptr means "no controller": always succeeds.
  static CodecResult<void> checkpoint(LimitsController* controller);

  enum class Status : std::uint8_t { Continue, Cancelled, BudgetExceeded };
  struct CheckStatus {
    Status status = Status::Continue;
    std::uint64_t limit = 0;
    std::uint64_t observed = 0;
  };
  // The same steps as `checkpoint`, as a status (used by the WebP encoders).
  static CheckStatus encoder_checkpoint(LimitsController* controller);

  bool cancelled() const { return state_->cancelled; }
  void cancel() { state_->cancelled = true; }
  std::uint64_t counter() const { return state_->counter; }
  std::uint64_t budget_count() const { return state_->count; }
  std::uint64_t budget_limit() const { return state_->limit; }
  LimitResource budget_resource() const { return state_->resource; }
  // The progress callable: given the new counter value, true cancels the call.
  void set_progress(std::function<bool(std::uint64_t)> progress) { state_->progress = std::move(progress); }

 private:
  struct State {
    bool cancelled = false;
    std::uint64_t limit = 0;
    std::uint64_t count = 0;
    LimitResource resource = LimitResource::NoBudget;
    std::uint64_t counter = 0;
    std::function<bool(std::uint64_t)> progress;
  };
  CheckStatus step();

  // Shared by the holders of one call; not for use across threads.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Work meter of the WebP encoders: one checkpoint per 8 (fine) or per 1024
// (coarse) work units charged.
struct EncoderWorkMeter {
  LimitsController* controller;
  std::uint64_t fine_total = 0;
  std::uint64_t coarse_total = 0;
};

LimitsController::CheckStatus webp_encoder_checkpoint(LimitsController* controller);
LimitsController::CheckStatus charge_work_units_by_8(EncoderWorkMeter& meter, std::uint64_t units);
LimitsController::CheckStatus charge_work_units_by_1024(EncoderWorkMeter& meter, std::uint64_t units);

}  // namespace mavrel::codecs
