/*
 * Counts the work of one codec call and stops it on cancellation or an exhausted budget. Both
 * checkpoint forms end in step(), which updates state that copies of a controller share; one turns
 * the result into a fault, the other returns it as a status. The work meters batch small charges
 * so that step() runs once per block of units.
 */
#include "codecs/limits.hpp"

#include <limits>

#include "support/checked.hpp"

namespace mavrel::codecs {

using support::saturating_add;

std::optional<LimitsController> LimitsController::create(std::optional<std::uint64_t> budget,
                                                         LimitResource resource) {
  if (!budget) return std::nullopt;
  LimitsController c;
  // At 2^64 - 1 the state keeps its NoBudget resource, so step() skips the limit test but still
  // counts progress and honours cancellation.
  if (*budget != std::numeric_limits<std::uint64_t>::max()) {
    c.state_->limit = *budget;
    c.state_->resource = resource;
  }
  return c;
}

LimitsController::CheckStatus LimitsController::step() {
  State& s = *state_;
  if (s.cancelled) return {Status::Cancelled};
  if (s.resource != LimitResource::NoBudget) {
    // Tested before counting, so a limit of 3 lets three steps pass and the fourth reports
    // observed 4; count stays at 3 and later steps fail too.
    if (s.count >= s.limit) return {Status::BudgetExceeded, s.limit, saturating_add<std::uint64_t>(s.count, 1)};
    s.count += 1;
  }
  s.counter = saturating_add<std::uint64_t>(s.counter, 1);
  if (s.progress && s.progress(s.counter)) {
    s.cancelled = true;
    return {Status::Cancelled};
  }
  return {};
}

CodecResult<void> LimitsController::checkpoint(LimitsController* controller) {
  if (!controller) return {};
  const CheckStatus st = controller->step();
  switch (st.status) {
    case Status::Continue: return {};
    case Status::Cancelled: return std::unexpected(CodecFault::cancelled());
    case Status::BudgetExceeded:
      return std::unexpected(
          CodecFault::work_budget_exceeded(st.limit, st.observed, controller->state_->resource));
  }
  return {};
}

LimitsController::CheckStatus LimitsController::encoder_checkpoint(LimitsController* controller) {
  if (!controller) return {};
  return controller->step();
}

LimitsController::CheckStatus webp_encoder_checkpoint(LimitsController* controller) {
  return LimitsController::encoder_checkpoint(controller);
}

namespace {
LimitsController::CheckStatus charge(LimitsController* c, std::uint64_t& total, std::uint64_t units, int shift) {
  const std::uint64_t old = total;
  const std::uint64_t now = saturating_add(old, units);
  total = now;
  // Counts the block boundaries crossed, while total carries the remainder: with shift 3, going
  // from 5 to 17 gives 2 - 0 = 2 checkpoints.
  std::uint64_t due = (now >> shift) - (old >> shift);
  for (; due > 0; --due) {
    const auto st = LimitsController::encoder_checkpoint(c);
    if (st.status != LimitsController::Status::Continue) return st;
  }
  return {};
}
}  // namespace

LimitsController::CheckStatus charge_work_units_by_8(EncoderWorkMeter& meter, std::uint64_t units) {
  return charge(meter.controller, meter.fine_total, units, 3);
}

LimitsController::CheckStatus charge_work_units_by_1024(EncoderWorkMeter& meter, std::uint64_t units) {
  return charge(meter.controller, meter.coarse_total, units, 10);
}

}  // namespace mavrel::codecs
