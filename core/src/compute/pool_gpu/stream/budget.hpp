#pragma once
// The streaming executor's byte budget, job keys and error record.
//
// A `ResourceBudget` counts the device and host bytes that live jobs and
// GPU-resident results hold; it is shared by reference count between the
// executor, every reservation and every resident image, so it outlives the
// executor while resident images exist. Its mutex is held only for the
// arithmetic on the bytes in use, never across a GPU call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mavrel::compute::pool_gpu::stream {

struct ResourceBudget {
  ResourceBudget(std::uint64_t gpu_cap, std::uint64_t host_cap) : gpu_limit(gpu_cap), host_limit(host_cap) {}

  std::mutex lock;
  std::uint64_t gpu_in_use = 0;
  std::uint64_t host_in_use = 0;
  const std::uint64_t gpu_limit;
  const std::uint64_t host_limit;

  // Both amounts in use, read under the mutex.
  std::pair<std::uint64_t, std::uint64_t> in_use();
};

// Bytes held in a budget; given back when the reservation goes.
class BudgetReservation {
 public:
  BudgetReservation() = default;
  // Takes over amounts that admission already added to the bytes in use.
  BudgetReservation(std::shared_ptr<ResourceBudget> budget, std::uint64_t gpu, std::uint64_t host)
      : budget_(std::move(budget)), gpu_(gpu), host_(host) {}
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;
  BudgetReservation(BudgetReservation&& other) noexcept;
  BudgetReservation& operator=(BudgetReservation&& other) noexcept;
  ~BudgetReservation() { release(); }

  std::uint64_t gpu() const { return gpu_; }
  std::uint64_t host() const { return host_; }
  bool held() const { return budget_ != nullptr; }

  // Moves the amounts out of this reservation into a new one on the same
  // budget (the amounts must be held: "gpu <= self.gpu && host <= self.host").
  BudgetReservation split(std::uint64_t gpu, std::uint64_t host);
  // Takes over the amounts of another reservation on the same budget.
  void absorb(BudgetReservation&& other);
  // Keeps `gpu` and `host` and gives the rest back to the budget.
  void keep_only(std::uint64_t gpu, std::uint64_t host);
  // Gives everything back.
  void release();

 private:
  std::shared_ptr<ResourceBudget> budget_;
  std::uint64_t gpu_ = 0;
  std::uint64_t host_ = 0;
};

// The caller's key of a job: none, an unsigned 64-bit integer or a string.
struct BatchInputKey {
  std::variant<std::monostate, std::uint64_t, std::string> value;

  // 8 for none or an integer, the UTF-8 length of a string.
  std::uint64_t host_bytes() const;
};

enum class GpuBatchErrorKind : std::uint8_t { QueueFull, ResultBackpressure, Unsupported, Limit, State, Execution };

std::string_view batch_error_kind_name(GpuBatchErrorKind kind);

// Stage labels.
namespace stage {
inline constexpr std::string_view SETUP = "setup";
inline constexpr std::string_view ADMISSION = "admission";
inline constexpr std::string_view DISPATCH = "dispatch";
inline constexpr std::string_view COMPLETION = "completion";
inline constexpr std::string_view READBACK = "readback";
inline constexpr std::string_view MATERIALIZATION = "materialization";
inline constexpr std::string_view DRIVER = "driver";
}  // namespace stage

// What every executor operation fails with.
struct GpuStreamError {
  std::optional<std::uint64_t> job_id;
  std::string message;
  BatchInputKey key;
  std::string_view stage;
  GpuBatchErrorKind kind = GpuBatchErrorKind::Execution;
};

}  // namespace mavrel::compute::pool_gpu::stream
