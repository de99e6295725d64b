#pragma once
// The interruption of a WebP encoder routine by its limits controller:
// cancelled, or out of its work budget. Routines that take an optional
// controller return it; without a controller they never fail.
#include <cstdint>
#include <expected>

#include "codecs/limits.hpp"

namespace mavrel::codecs::webp {

struct EncodeInterrupt {
  enum class Kind : std::uint8_t { Cancelled, BudgetExceeded };
  Kind kind = Kind::Cancelled;
  std::uint64_t maximum = 0;   // the budget (BudgetExceeded)
  std::uint64_t observed = 0;  // the count that passed it (BudgetExceeded)
  friend bool operator==(const EncodeInterrupt&, const EncodeInterrupt&) = default;
};

template <class T>
using EncodeResult = std::expected<T, EncodeInterrupt>;

// Success, or the interruption a checkpoint status reports.
inline EncodeResult<void> interrupt_of(LimitsController::CheckStatus status) {
  switch (status.status) {
    case LimitsController::Status::Continue:
      return {};
    case LimitsController::Status::Cancelled:
      return std::unexpected(EncodeInterrupt{EncodeInterrupt::Kind::Cancelled, 0, 0});
    case LimitsController::Status::BudgetExceeded:
      break;
  }
  return std::unexpected(EncodeInterrupt{EncodeInterrupt::Kind::BudgetExceeded, status.limit, status.observed});
}

// One checkpoint; nothing without a controller.
inline EncodeResult<void> encoder_checkpoint(LimitsController* controller) {
  if (controller == nullptr) return {};
  return interrupt_of(webp_encoder_checkpoint(controller));
}

}  // namespace mavrel::codecs::webp

#define MAVREL_ENCODE_TRY(expr)                                       \
  do {                                                                \
    if (auto mavrel_encode_try_ = (expr); !mavrel_encode_try_)        \
      return std::unexpected(std::move(mavrel_encode_try_).error());  \
  } while (false)
