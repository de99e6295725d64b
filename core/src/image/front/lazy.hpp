#pragma once
// Lazy pipeline images: the evaluation behind CoreImage::apply_op.
//
// An image operation returns at once with a CoreImage::Pipeline: the pending
// operations over a parent image, no pixels touched. The pixels are computed
// the first time somebody needs them, once, by whichever thread asks first
// (others wait), and the result or the error is kept for every later access
// and every copy of the record. When an image is extended after its pixels
// were computed and every operation so far keeps the mode, the extension
// starts from the computed pixels (the checkpoint) instead of recomputing
// the earlier operations.
//
// The record-level entry points (CoreImage::apply_op, lock_active_backend,
// blend, OpChainNode::first / append, CoreImage::materialize) and the fills
// of the run-once cells are declared with the record in image.hpp; this
// header holds the helpers they share.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/op.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::image {

// Every kind except those that may change the mode: Convert, ConvertLab,
// RemapPalette, Equalize, EqualizeMasked, Grayscale, Colorize, Constant,
// AlphaComposite, Merge, BlendModule, CompositeModule, EffectNoise,
// Color3DLut, Transform, PutAlpha, PutAlphaData, ExtractBand (66 kinds are
// eligible).
bool op_is_checkpoint_eligible(compute::ImageOpKind kind);

// The chain's operations, oldest first, as one shared list (filled once in
// the node's cell; nodes without an operation are skipped). A null node is
// an empty chain. Flattening a chain whose predecessor is flattened appends
// to the predecessor's run when nothing else has, so it costs O(1) amortised.
std::shared_ptr<const OpList> flatten_op_chain(const std::shared_ptr<const OpChainNode>& node);

// The first `count` operations of the pipeline's chain from its parent,
// without palette handling of its own fields: what an empty checkpoint cell
// of the pipeline is filled with.
CoreResult<SharedPixels> fill_checkpoint_pixels(const CoreImage::Pipeline& pipeline, std::uint64_t count);

}  // namespace mavrel::image
