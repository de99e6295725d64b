#pragma once
// Work checkpoints of the lossy encoder. Every stage polls the caller's
// limits controller through one `Checkpoints` record: the first failing
// checkpoint is kept and every later poll is skipped, so a stage may finish
// a small unit of work before it looks at `failed()` and hands the fault up;
// what the controller sees (the number and order of its checkpoints) is the
// same as if the stage had stopped at once. Without a controller nothing is
// polled.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::webp::vp8enc {

class Checkpoints {
 public:
  explicit Checkpoints(LimitsController* controller) : controller_(controller) {}
  bool active() const { return controller_ != nullptr; }
  bool failed() const { return fault_.has_value(); }
  LimitsController* controller() const { return controller_; }

  // `n` checkpoints in a row, stopping at the first failure.
  void poll(std::uint64_t n = 1) {
    if (controller_ == nullptr) return;
    for (std::uint64_t i = 0; i < n && !fault_; ++i) {
      auto r = LimitsController::checkpoint(controller_);
      if (!r) fault_.emplace(std::move(r).error());
    }
  }

  // The fault of the first failing checkpoint (only when failed()).
  CodecFault take_fault() { return std::move(*fault_); }
  // Success, or the kept fault.
  CodecResult<void> status() {
    if (fault_) return std::unexpected(take_fault());
    return {};
  }

 private:
  LimitsController* controller_;
  std::optional<CodecFault> fault_;
};

// A saturating count of work units with a checkpoint each time it reaches a
// multiple of `period`.
struct WorkCount {
  std::uint64_t value = 0;
  void step(Checkpoints& cp, std::uint64_t period = 1024) {
    if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
    if (value % period == 0) cp.poll();
  }
  // `units` steps at once: one checkpoint per multiple of `period` passed.
  void advance(Checkpoints& cp, std::uint64_t units, std::uint64_t period = 1024) {
    const std::uint64_t old = value;
    value = units > std::numeric_limits<std::uint64_t>::max() - old ? std::numeric_limits<std::uint64_t>::max()
                                                                    : old + units;
    cp.poll(value / period - old / period);
  }
};

// One checkpoint, then the bytes in pieces of at most 1024 with a
// checkpoint after every full piece.
inline void append_with_checkpoints(support::FileBytes& out, std::span<const std::uint8_t> bytes,
                                    Checkpoints& cp) {
  cp.poll();
  std::size_t at = 0;
  while (at < bytes.size() && !cp.failed()) {
    const std::size_t piece = std::min<std::size_t>(1024, bytes.size() - at);
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + piece));
    at += piece;
    if (piece == 1024) cp.poll();
  }
}

}  // namespace mavrel::codecs::webp::vp8enc
