/*
 * Turns the two failures an executor can meet around its loops into CoreError values: an operation
 * record of the wrong kind, and a loop whose task fails. The kind checks return an empty optional
 * on success, so a caller tests them in an if and returns the error it finds.
 */
#include "compute/pool_cpu/ops/frame.hpp"

#include <string>
#include <utility>

namespace mavrel::compute::pool_cpu {

CoreError kind_mismatch(ImageOpKind served) {
  std::string text = "expected ";
  text += op_kind_name(served);
  text += " op";
  return CoreError::ValueError(std::move(text));
}

std::optional<CoreError> check_kind(const ImageOp& op, ImageOpKind served) {
  if (op.kind() == served) return std::nullopt;
  return kind_mismatch(served);
}

std::optional<CoreError> check_kind(const ImageOp& op, ImageOpKind first, ImageOpKind second) {
  if (op.kind() == first || op.kind() == second) return std::nullopt;
  return kind_mismatch(first);
}

std::expected<void, CoreError> for_each_row(std::span<std::uint8_t> buffer, std::uint32_t width,
                                            std::uint32_t height, std::size_t bytes_per_pixel,
                                            support::FunctionRef<void(std::size_t, std::span<std::uint8_t>)> row,
                                            support::RowSchedule schedule) {
  auto done = support::for_each_row(buffer, width, height, bytes_per_pixel, row, schedule);
  // The support layer reports failures in its own type, which is converted here so that callers
  // handle CoreError alone.
  if (!done) return std::unexpected(task_failure_error(done.error()));
  return {};
}

std::expected<void, CoreError> run_range(std::size_t n, bool parallel,
                                         support::FunctionRef<void(std::size_t, std::size_t)> body) {
  // The parallel form may cut [0, n) anywhere, so body must give the same result for every split.
  auto done = parallel ? support::parallel_for(n, body) : support::serial_for(n, body);
  if (!done) return std::unexpected(task_failure_error(done.error()));
  return {};
}

}  // namespace mavrel::compute::pool_cpu
