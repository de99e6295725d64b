#pragma once
// Output modes of operations and pipelines.
//
// The storage alone cannot tell "LAB" or "I" from the variant that carries
// them, so the compute core tracks the mode name beside the raster. An absent
// mode stands for the mode the storage implies.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/op.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute {

// The mode name an operation's result always has, or none when the operation
// alone does not fix it.
std::optional<std::string> mode_code_name(const ImageOp& op);

// What one operation makes of mode `mode` as far as the operation alone
// decides it, without looking at operands; none when it cannot tell. Used to
// plan a lazy image's mode without running anything.
std::optional<std::string> op_output_mode(const ImageOp& op, std::string_view mode);

// The mode after `op` while a pipeline runs: CompositeModule takes its
// operand image's mode (none when that fails), then the mode the operation
// fixes (mode_code_name), then Equalize of "P" / "PA" gives "RGB", else the
// mode is unchanged.
std::optional<std::string> op_output_mode_with_operands(const ImageOp& op, std::optional<std::string_view> mode);

// The mode with which a pipeline starts on the SIMD and mixed paths, given
// the variant of its input raster.
std::optional<std::string> resolve_pipeline_mode(raster::DynamicTag variant, std::span<const ImageOp> ops,
                                                 std::optional<std::string_view> mode);

}  // namespace mavrel::compute
