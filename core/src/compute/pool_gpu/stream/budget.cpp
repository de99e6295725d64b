/*
 * Does the arithmetic that moves byte amounts between reservations and gives them back to their
 * shared budget. The budget's totals change only when bytes are given back, under its mutex;
 * moving, splitting and joining shift amounts between owners and leave the totals alone. Two small
 * lookups for job keys and error kinds complete it.
 */
#include "compute/pool_gpu/stream/budget.hpp"

#include <utility>

#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu::stream {

std::pair<std::uint64_t, std::uint64_t> ResourceBudget::in_use() {
  std::lock_guard held(lock);
  return {gpu_in_use, host_in_use};
}

// Zeroing the source's amounts leaves its destructor nothing to give back.
BudgetReservation::BudgetReservation(BudgetReservation&& other) noexcept
    : budget_(std::move(other.budget_)), gpu_(std::exchange(other.gpu_, 0)), host_(std::exchange(other.host_, 0)) {}

BudgetReservation& BudgetReservation::operator=(BudgetReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    gpu_ = std::exchange(other.gpu_, 0);
    host_ = std::exchange(other.host_, 0);
  }
  return *this;
}

BudgetReservation BudgetReservation::split(std::uint64_t gpu, std::uint64_t host) {
  invariant(gpu <= gpu_ && host <= host_, "gpu <= self.gpu && host <= self.host");
  gpu_ -= gpu;
  host_ -= host;
  // Both parts share the budget, so its totals stay right without the lock.
  return BudgetReservation(budget_, gpu, host);
}

void BudgetReservation::absorb(BudgetReservation&& other) {
  if (!other.budget_) return;
  // An empty reservation adopts the other's budget.
  if (!budget_) budget_ = other.budget_;
  invariant(budget_ == other.budget_, "reservations of different budgets cannot be joined");
  gpu_ += std::exchange(other.gpu_, 0);
  host_ += std::exchange(other.host_, 0);
  other.budget_.reset();
}

void BudgetReservation::keep_only(std::uint64_t gpu, std::uint64_t host) {
  invariant(gpu <= gpu_ && host <= host_, "gpu <= self.gpu && host <= self.host");
  if (budget_) {
    std::lock_guard held(budget_->lock);
    budget_->gpu_in_use -= gpu_ - gpu;
    budget_->host_in_use -= host_ - host;
  }
  gpu_ = gpu;
  host_ = host;
}

void BudgetReservation::release() {
  if (budget_) {
    {
      // The inner scope unlocks before the reset below, which may drop the last reference and
      // destroy the mutex.
      std::lock_guard held(budget_->lock);
      budget_->gpu_in_use -= gpu_;
      budget_->host_in_use -= host_;
    }
    budget_.reset();
  }
  gpu_ = 0;
  host_ = 0;
}

std::uint64_t BatchInputKey::host_bytes() const {
  if (const auto* text = std::get_if<std::string>(&value)) return text->size();
  return 8;
}

std::string_view batch_error_kind_name(GpuBatchErrorKind kind) {
  switch (kind) {
    case GpuBatchErrorKind::QueueFull: return "QueueFull";
    case GpuBatchErrorKind::ResultBackpressure: return "ResultBackpressure";
    case GpuBatchErrorKind::Unsupported: return "Unsupported";
    case GpuBatchErrorKind::Limit: return "Limit";
    case GpuBatchErrorKind::State: return "State";
    case GpuBatchErrorKind::Execution: return "Execution";
  }
  // Reached only by a value outside the enumerators.
  return "Execution";
}

}  // namespace mavrel::compute::pool_gpu::stream
