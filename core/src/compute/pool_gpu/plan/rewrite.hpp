#pragma once
// Batch rewriting before the GPU preflight: every rewrite keeps the CPU's
// result for the operations as given and only removes work (identities,
// runs of transposes that cancel), merges operations that compose exactly
// (point tables, transposes, crop borders), replaces operations by cheaper
// equivalents (Contain, Cover and Scale by the Resize they are, quarter
// turns by transposes, a uniform blur by a copy) or cuts the batch in two: at
// an operation after which the CPU reads the image under another mode, before
// an operand that would be read before a spread drew, and between the
// resizes of an "F" chain. The cuts at mode changes and operands come first,
// on the caller's records, so that each part is rewritten on its own and a
// refused part runs on the CPU as it was given. Some rewrites finish the
// batch on the host: the result is then a copy of the source.
//
// The caller's records are never changed; rewritten records are new values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuRewrite {
  enum class Outcome : std::uint8_t {
    Batch,       // `ops` runs on the GPU (preflight first)
    CopySource,  // the result is a copy of the source
    Split,       // `ops` first, then `rest` on its result
  };
  Outcome outcome = Outcome::Batch;
  std::vector<ImageOp> ops;
  std::vector<ImageOp> rest;
  // CopySource: record a dispatch count of 0 (not for an empty batch).
  bool record_zero_dispatches = false;
  // CopySource: the transposes cancelled ("native-copy").
  bool native_copy = false;
  // Batch: the one Eval is the host-computed autocontrast table.
  bool host_autocontrast = false;
  // Batch: the PutPixel before a Sharpness on LA, removed from `ops`: the
  // byte offset and the 16-bit value to write into the uploaded samples.
  std::optional<std::pair<std::uint64_t, std::uint16_t>> la_patch;
};

// Whether the point programs carry `op` as one table over `bands` bands (1
// to 4): Invert, InvertChops and Eval on every layout, Posterize of 1 to 8
// bits and Solarize where there is no alpha band.
bool gpu_point_table_admitted(const ImageOp& op, std::uint32_t bands);

// Folds an admitted point operation into `table` with the pipelines' own
// fold (fold_point_op); false, leaving it as it was, for any other.
bool fold_gpu_point_op(const ImageOp& op, std::vector<std::uint8_t>& table, std::uint32_t bands);

// The 256-entries-per-band table of one admitted point operation: the
// identity folded through it; none for any other.
std::optional<std::vector<std::uint8_t>> build_op_lut(const ImageOp& op, std::uint32_t bands);

// The composition of a run of transposes as a method byte, by the pipelines'
// own rule (compose_transpose); 7 for a run that is the identity.
std::uint8_t compose_transposes(std::span<const TransposeMethod> methods);

// Rewrites the batch. Errors: the host autocontrast table's.
CoreResult<GpuRewrite> rewrite_gpu_batch(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                         ModeName mode);

// The mode the second part of a split runs under, after `cut` (the last
// operation of the first part) turned an image of `caller_mode` into
// `first_result`.
std::optional<std::string> split_mode_after(const ImageOp& cut, ModeName caller_mode,
                                            const raster::DynamicImage& first_result);

// Whether a kind changes the image's mode.
bool is_mode_changing_kind(ImageOpKind kind);

}  // namespace mavrel::compute::pool_gpu
