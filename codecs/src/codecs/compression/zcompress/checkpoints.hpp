#pragma once
// Work accounting of the compressor. Every routine that can run long is one
// template over `kChecked`: the plain form (no controller, nothing is counted,
// nothing can fail) and the checkpointing twin, which polls
// `LimitsController::checkpoint` at fixed points and stops at the first fault.
// Both make the same decisions, so they write the same bits.
#include <optional>
#include <utility>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::compression {

template <bool kChecked>
class Checkpoints;

template <>
class Checkpoints<false> {
 public:
  explicit Checkpoints(LimitsController* = nullptr) {}
  static constexpr bool poll() { return true; }
};

template <>
class Checkpoints<true> {
 public:
  explicit Checkpoints(LimitsController* controller) : controller_(controller) {}
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  // One checkpoint, one unit of work. False when it failed; the fault is kept
  // and every caller up the chain returns at once.
  bool poll() {
    auto r = LimitsController::checkpoint(controller_);
    if (!r) [[unlikely]] {
      fault_.emplace(std::move(r).error());
      return false;
    }
    return true;
  }
  LimitsController* controller() const { return controller_; }
  // Keeps the fault of a nested checkpointing routine; false when it failed.
  bool absorb(CodecResult<void>&& result) {
    if (!result) [[unlikely]] {
      fault_.emplace(std::move(result).error());
      return false;
    }
    return true;
  }
  CodecFault take_fault() { return std::move(*fault_); }

 private:
  LimitsController* controller_;
  std::optional<CodecFault> fault_;
};

// Polls one checkpoint and returns false from the enclosing routine when it
// fails. Costs nothing in the plain form.
#define MAVREL_ZC_POLL(checkpoints)          \
  do {                                       \
    if (!(checkpoints).poll()) return false; \
  } while (0)

// Runs a nested routine that reports a failed checkpoint by returning false.
#define MAVREL_ZC_RUN(call)     \
  do {                          \
    if (!(call)) return false;  \
  } while (0)

}  // namespace mavrel::codecs::compression
