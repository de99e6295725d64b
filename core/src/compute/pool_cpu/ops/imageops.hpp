#pragma once
// CPU executors of the whole-image operations: flip and mirror, and the
// per-sample point operations invert, posterize and solarize.
#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// Flip (top to bottom). Every variant; always on the calling thread; counts
// nothing in the host-buffer telemetry. The mode name only picks between two
// paths that give the same pixels.
ExecutorResult op_imageops_flip(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Mirror (left to right). Every variant; always on the calling thread; the
// 8-bit path counts its output buffer.
ExecutorResult op_imageops_mirror(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Invert: complement_in_mode. One serial pass.
ExecutorResult op_imageops_invert(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The complement of every sample in the input's variant (255 - v, 65535 - v,
// 1 - v), alpha included, in one streaming pass on the calling thread: what
// Invert and InvertChops give. A sample buffer shorter than the image is
// InternalError "invert L/LA/RGB/RGBA buffer shape mismatch".
ExecutorResult complement_samples(const DynamicImage& image);

// What Invert and InvertChops give: complement_samples, except for "F",
// whose float samples in 8-bit RGBA storage become 255 - v (rounded to
// single precision) rather than the complement of their bytes.
ExecutorResult complement_in_mode(const DynamicImage& image, ModeName mode);

// Posterize: every sample ANDed with (255 << ((0 - bits) mod 8)) & 255, which
// keeps the top `bits` bits (bits 0 and 8 keep everything). ImageLuma8 stays
// native; every other variant goes through an RGB working copy and back
// (alpha 255; 16-bit and float inputs give ImageRgb8).
ExecutorResult op_imageops_posterize(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Solarize: every sample v >= threshold becomes 255 - v. ImageLuma8 and
// ImageRgb8 stay native (one serial pass); every other variant goes through
// an RGB working copy and back as Posterize does.
ExecutorResult op_imageops_solarize(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The posterize mask for `bits` (any byte).
constexpr std::uint8_t posterize_mask(std::uint8_t bits) {
  return static_cast<std::uint8_t>(0xFFu << ((8u - (bits % 8u)) % 8u));
}

}  // namespace mavrel::compute::pool_cpu
