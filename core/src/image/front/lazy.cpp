#include "image/front/lazy.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "compute/engine/op_kinds.hpp"
#include "compute/engine/output_mode.hpp"
#include "compute/dispatch/palette_pipeline.hpp"
#include "compute/engine/planner.hpp"
#include "compute/dispatch/routing.hpp"
#include "compute/dispatch/runner.hpp"
#include "image/materialize.hpp"
#include "support/invariant.hpp"

namespace mavrel::image {

namespace {

using compute::ImageOp;
using compute::ImageOpKind;
using K = ImageOpKind;
using SharedOps = std::shared_ptr<const OpList>;

const CoreImage& checked_parent(const CoreImage::Pipeline& p) {
  invariant(p.parent != nullptr, "pipeline image without a parent");
  return *p.parent;
}

bool is_palette_chops(K kind) { return compute::op_kind(kind).palette_chops; }

bool mode_is(const std::optional<std::string>& mode, std::string_view name) { return mode && *mode == name; }

// The `source_mode` of a PutAlpha or PutAlphaData record.
std::optional<PixelMode> put_alpha_source(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::PutAlpha>()) return p->source_mode;
  if (const auto* p = op.get_if<ImageOp::PutAlphaData>()) return p->source_mode;
  return std::nullopt;
}

const std::optional<std::string>* mode_field(const CoreImage& image) {
  if (const auto* n = image.get_if<CoreImage::Native>()) return &n->mode;
  if (const auto* p = image.get_if<CoreImage::Pipeline>()) return &p->mode;
  return nullptr;
}

CoreImage::Pipeline empty_pipeline() {
  CoreImage::Pipeline p;
  p.cache = compute::new_materialized_cache();
  p.planned_size = std::make_shared<PlannedSizeCell>();
  p.planned_mode = std::make_shared<PlannedModeCell>();
  p.format = std::nullopt;
  return p;
}

// The image operands of a record, made private copies locked to `kind`.
void lock_operand(compute::SharedImage& image, compute::BackendKind kind) {
  if (!image) return;
  auto copy = std::make_shared<CoreImage>(image->clone());
  copy->lock_active_backend(kind);
  image = std::move(copy);
}

void lock_operands(ImageOp& op, compute::BackendKind kind) {
  std::visit(
      [kind](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ImageOp::Autocontrast> || std::is_same_v<P, ImageOp::EqualizeMasked>) {
          lock_operand(p.mask, kind);
        } else if constexpr (std::is_same_v<P, ImageOp::Paste> || std::is_same_v<P, ImageOp::CompositeModule>) {
          lock_operand(p.image, kind);
          lock_operand(p.mask, kind);
        } else if constexpr (std::is_same_v<P, ImageOp::Merge>) {
          if (p.bands) {
            auto bands = std::make_shared<std::vector<CoreImage>>(*p.bands);
            for (CoreImage& band : *bands) band.lock_active_backend(kind);
            p.bands = std::move(bands);
          }
        } else if constexpr (requires { p.image; }) {
          // Add, Subtract, Multiply to LogicalXor, AlphaComposite and
          // BlendModule: one operand image.
          lock_operand(p.image, kind);
        }
      },
      op.payload());
}

// The mode a lazy image over a palette source starts from when its
// operations run on expanded colours rather than on the indices: the
// expansion gives RGBA for a "PA" parent or a palette with an alpha table,
// RGB otherwise. None when the operations run on the indices (or there is
// no palette to expand through).
std::optional<std::string> expanded_palette_mode(const CoreImage::Pipeline& p, const CoreImage& parent) {
  if (!compute::is_palette_source(parent)) return std::nullopt;
  const SharedOps ops = flatten_op_chain(p.ops);
  if (compute::ops_keep_palette(parent, *ops)) return std::nullopt;
  const auto* parent_mode = mode_field(parent);
  if (parent_mode != nullptr && mode_is(*parent_mode, "PA")) return "RGBA";
  if (!p.palette && !parent.palette_bytes()) return std::nullopt;
  const std::optional<Bytes> alpha = p.palette_alpha ? p.palette_alpha : parent.palette_alpha();
  return alpha && !alpha->empty() ? "RGBA" : "RGB";
}

// Routes and runs the first `count` operations of `ops` from the parent.
CoreResult<SharedPixels> run_from_parent(const CoreImage::Pipeline& p, std::span<const ImageOp> ops,
                                         const std::optional<Bytes>& palette,
                                         const std::optional<Bytes>& palette_alpha) {
  auto route = compute::route_pipeline(ops, p.requested_backend);
  if (!route) return std::unexpected(std::move(route.error()));
  const CoreImage& parent = checked_parent(p);
  auto pixels = parent.pixels();
  if (!pixels) return pixels;
  return compute::execute_pipeline(parent, *pixels, ops, p.mode, *route, palette, palette_alpha);
}

// The fold of `step` over the chain's operations from `start`, oldest first,
// memoised per node: it walks back to the nearest node whose memo was folded
// from the same start, then forward, publishing a memo at every node it
// passes, so that a plan asked for after every append costs O(1) instead of
// a walk over the whole chain. A step that gives none ends the fold (later
// nodes keep none). `slot` names the node's memo, whose type has the fields
// `from` and `value`.
template <class Slot, class Step>
auto fold_chain(const OpChainNode* node, const auto& start, Slot slot, Step step) {
  using Memo = std::remove_const_t<std::remove_pointer_t<decltype(slot(*node).load())>>;
  decltype(Memo::value) value = start;
  std::vector<const OpChainNode*> pending;
  for (const OpChainNode* n = node; n != nullptr; n = n->prev.get()) {
    const Memo* memo = slot(*n).load(std::memory_order_acquire);
    if (memo != nullptr && memo->from == start) {
      value = memo->value;
      break;
    }
    pending.push_back(n);
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const OpChainNode* n = *it;
    if (value && n->op) value = step(*value, *n->op);
    auto memo = std::make_unique<const Memo>(Memo{start, value});
    const Memo* expected = nullptr;
    if (slot(*n).compare_exchange_strong(expected, memo.get(), std::memory_order_acq_rel)) (void)memo.release();
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Chains

bool op_is_checkpoint_eligible(ImageOpKind kind) { return compute::op_kind(kind).checkpoint_eligible; }

OpChainNode::~OpChainNode() {
  delete size_memo.load(std::memory_order_relaxed);
  delete mode_memo.load(std::memory_order_relaxed);
  std::shared_ptr<const OpChainNode> next = std::move(prev);
  // Nobody else can take a new reference to a node we hold alone, so its
  // predecessor can be detached before the node is released.
  while (next && next.use_count() == 1) {
    std::shared_ptr<const OpChainNode> after = std::move(const_cast<OpChainNode&>(*next).prev);
    next = std::move(after);
  }
}

std::shared_ptr<const OpChainNode> OpChainNode::first(ImageOp op) {
  auto node = std::make_shared<OpChainNode>();
  node->checkpointable = op_is_checkpoint_eligible(op.kind());
  node->op = std::move(op);
  node->count = 1;
  return node;
}

std::shared_ptr<const OpChainNode> OpChainNode::append(std::shared_ptr<const OpChainNode> ops, ImageOp op) {
  auto node = std::make_shared<OpChainNode>();
  const std::uint64_t before = ops ? ops->count : 0;
  node->checkpointable = (!ops || ops->checkpointable) && op_is_checkpoint_eligible(op.kind());
  node->op = std::move(op);
  node->count = before + 1;
  node->prev = std::move(ops);
  return node;
}

// A run of operations that flattened chains share. Entries are appended
// under the lock, within the capacity reserved at construction, so the
// storage never moves and readers of earlier entries need no lock.
class OpRun {
 public:
  explicit OpRun(std::size_t capacity) {
    ops_.reserve(capacity);
    base_ = ops_.data();
  }
  OpRun(const OpRun&) = delete;
  OpRun& operator=(const OpRun&) = delete;

  // Appends copies of `more` when the run holds exactly `expected` entries
  // (nobody has extended it past them) and has room for them.
  bool try_extend(std::size_t expected, std::span<const ImageOp* const> more) {
    std::lock_guard lock(mutex_);
    if (ops_.size() != expected || ops_.capacity() - ops_.size() < more.size()) return false;
    for (const ImageOp* op : more) ops_.push_back(op->clone());
    return true;
  }

  // Called on a run nobody else holds yet.
  void fill(std::span<const ImageOp> prefix, std::span<const ImageOp* const> more) {
    invariant(prefix.size() + more.size() <= ops_.capacity(), "operation run filled beyond its capacity");
    for (const ImageOp& op : prefix) ops_.push_back(op.clone());
    for (const ImageOp* op : more) ops_.push_back(op->clone());
  }

  const ImageOp* data() const { return base_; }

 private:
  std::mutex mutex_;
  std::vector<ImageOp> ops_;
  const ImageOp* base_ = nullptr;
};

std::shared_ptr<const OpList> flatten_op_chain(const std::shared_ptr<const OpChainNode>& node) {
  static const auto empty = std::make_shared<const OpList>();
  if (!node) return empty;
  return node->flat_ops.get_or_fill([&] {
    // The nodes back to the nearest flattened one, newest first.
    std::vector<const OpChainNode*> pending;
    std::shared_ptr<const OpList> base;
    for (const OpChainNode* n = node.get(); n != nullptr; n = n->prev.get()) {
      if (n != node.get()) {
        if (const auto* flat = n->flat_ops.peek()) {
          base = *flat;
          break;
        }
      }
      pending.push_back(n);
    }
    std::reverse(pending.begin(), pending.end());
    std::vector<const ImageOp*> more;
    more.reserve(pending.size());
    for (const OpChainNode* n : pending) {
      if (n->op) more.push_back(&*n->op);
    }

    // Continue the base's run where nothing else has; otherwise start a run
    // with room to double.
    const std::size_t before = base ? base->size() : 0;
    std::shared_ptr<OpRun> run = base ? base->run() : nullptr;
    if (!run || !run->try_extend(before, more)) {
      run = std::make_shared<OpRun>(std::max<std::size_t>(2 * (before + more.size()), 8));
      run->fill(base ? std::span<const ImageOp>(*base) : std::span<const ImageOp>(), more);
    }

    // Every node passed on the way gets its view of the same run, so that
    // flattening an earlier node of the chain later costs nothing.
    std::size_t size = before;
    for (const OpChainNode* n : pending) {
      if (n->op) ++size;
      auto view = std::make_shared<const OpList>(run, run->data(), size);
      if (n == node.get()) return view;
      n->flat_ops.get_or_fill([&] { return view; });
    }
    throw InvariantFailure("flattened chain misses its own node");
  });
}

// ---------------------------------------------------------------------------
// Building lazy images

CoreImage CoreImage::apply_op(ImageOp op) const {
  const CoreImage& s = *this;
  const K k = op.kind();
  const bool palette_source = compute::is_palette_source(s);
  const std::optional<std::string>* s_mode = mode_field(s);
  const bool pa = s_mode != nullptr && mode_is(*s_mode, "PA");
  const bool keeps = palette_source && compute::op_keeps_palette(s, op);
  const bool chops = palette_source && is_palette_chops(k);

  Pipeline result = empty_pipeline();

  // The mode of the result.
  if (k == K::Merge || k == K::ExtractBand) {
    result.mode = std::nullopt;
  } else if (palette_source) {
    if (pa && k == K::PutPixel) {
      result.mode = "PA";
    } else if (keeps) {
      result.mode = pa ? "PA" : "P";
    }
  } else if (k != K::Convert && k != K::ConvertLab && k != K::Grayscale && k != K::Constant && s_mode != nullptr) {
    result.mode = *s_mode;
  }
  if (const auto source = put_alpha_source(op)) {
    if (*source == PixelMode::P || *source == PixelMode::PA) {
      result.mode = "PA";
    } else if (*source == PixelMode::CMYK) {
      result.mode = std::nullopt;
    }
  }

  // The palette it keeps.
  if (chops) {
    result.palette = Bytes{};
  } else if (keeps && k != K::Merge && k != K::ExtractBand) {
    result.palette = s.palette_bytes();
    result.palette_alpha = s.palette_alpha();
  }

  // Extend the pipeline, or start a new one over this image.
  const Pipeline* sp = get_if<Pipeline>();
  bool extend = false;
  if (sp != nullptr && !palette_source) {
    extend = true;
    if (sp->ops && sp->ops->checkpointable && sp->ops->count >= 1 && op_is_checkpoint_eligible(k)) {
      if (sp->cache && sp->cache->is_filled()) {
        result.checkpoint = Checkpoint{sp->cache, sp->ops->count};
      } else if (sp->checkpoint) {
        result.checkpoint = sp->checkpoint;
      }
    }
  } else if (sp != nullptr) {
    const auto source = put_alpha_source(op);
    const bool p_alpha_on_p =
        source && *source == PixelMode::P && compute::palette_mode(s).value_or("") == "P";
    extend = keeps && !mode_is(sp->mode, "PA") && !p_alpha_on_p;
  }

  if (extend) {
    result.parent = sp->parent;
    result.ops = OpChainNode::append(sp->ops, std::move(op));
    result.requested_backend = sp->requested_backend;
  } else {
    result.parent = std::make_shared<const CoreImage>(s.clone());
    result.ops = OpChainNode::first(std::move(op));
    result.requested_backend = sp != nullptr ? sp->requested_backend : std::nullopt;
  }
  return CoreImage(std::move(result));
}

void CoreImage::lock_active_backend(compute::BackendKind kind) {
  auto* p = get_if<Pipeline>();
  if (p == nullptr) return;

  auto parent = std::make_shared<CoreImage>(checked_parent(*p).clone());
  parent->lock_active_backend(kind);
  p->parent = std::move(parent);

  const SharedOps flat = flatten_op_chain(p->ops);
  auto root = std::make_shared<OpChainNode>();
  root->count = 0;
  root->checkpointable = true;
  std::shared_ptr<const OpChainNode> chain = std::move(root);
  for (const ImageOp& original : *flat) {
    ImageOp copy = original.clone();
    lock_operands(copy, kind);
    chain = OpChainNode::append(std::move(chain), std::move(copy));
  }

  p->ops = std::move(chain);
  p->checkpoint.reset();
  p->requested_backend = kind;
  p->cache = compute::new_materialized_cache();
}

CoreResult<CoreImage> CoreImage::blend(const CoreImage& image1, const CoreImage& image2, double alpha) {
  auto m1 = image_mode_name(image1);
  if (!m1) return std::unexpected(std::move(m1.error()));
  auto m2 = image_mode_name(image2);
  if (!m2) return std::unexpected(std::move(m2.error()));

  static const std::vector<std::vector<std::string_view>> groups = {
      {"L"}, {"LA", "La"}, {"RGB", "LAB", "HSV", "YCbCr"}, {"RGBA", "CMYK", "RGBa", "RGBX"}};
  const auto group_of = [](const std::string& mode) -> const std::vector<std::string_view>* {
    for (const auto& g : groups) {
      if (std::find(g.begin(), g.end(), mode) != g.end()) return &g;
    }
    return nullptr;
  };
  const auto* g1 = group_of(*m1);
  if (g1 == nullptr) return std::unexpected(CoreError::ValueError("image has wrong mode"));
  if (std::find(g1->begin(), g1->end(), *m2) == g1->end()) {
    if (*m2 == "PA" || *m2 == "1" || *m2 == "P") return std::unexpected(CoreError::ValueError("image has wrong mode"));
    return std::unexpected(CoreError::ValueError("images do not match"));
  }

  auto s1 = image1.size();
  if (!s1) return std::unexpected(std::move(s1.error()));
  auto s2 = image2.size();
  if (!s2) return std::unexpected(std::move(s2.error()));
  if (*s1 != *s2) return std::unexpected(CoreError::ValueError("images do not match"));

  ImageOp::BlendModule op;
  op.alpha = alpha;
  op.image = std::make_shared<const CoreImage>(image2.clone());
  return image1.apply_op(ImageOp(std::move(op)));
}

// ---------------------------------------------------------------------------
// The run-once fills

CoreResult<SharedPixels> fill_checkpoint_pixels(const CoreImage::Pipeline& p, std::uint64_t count) {
  const SharedOps ops = flatten_op_chain(p.ops);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, ops->size()));
  return run_from_parent(p, std::span<const ImageOp>(*ops).first(n), std::nullopt, std::nullopt);
}

CoreResult<SharedPixels> fill_pipeline_pixels(const CoreImage::Pipeline& p) {
  const SharedOps ops = flatten_op_chain(p.ops);
  const std::span<const ImageOp> all(*ops);

  if (p.checkpoint && p.checkpoint->cache && p.checkpoint->count > 0 && p.checkpoint->count < all.size()) {
    const std::uint64_t c = p.checkpoint->count;
    const CoreResult<SharedPixels> done = p.checkpoint->cache->read([&] { return fill_checkpoint_pixels(p, c); });
    if (!done) return std::unexpected(done.error());
    const std::span<const ImageOp> rest = all.subspan(static_cast<std::size_t>(c));
    auto route = compute::route_pipeline(rest, p.requested_backend);
    if (!route) return std::unexpected(std::move(route.error()));
    // The remaining operations see the mode they would see after the first
    // `c` in a run from the parent: the chain keeps the mode, so it is the
    // mode that run starts with (the parent's name for a plain parent, where
    // the record's own field is absent for a mode its storage implies).
    auto mode = compute::pipeline_input_mode(checked_parent(p), all, p.mode, p.palette);
    if (!mode) return std::unexpected(std::move(mode.error()));
    const std::optional<std::string_view> view = *mode ? std::optional<std::string_view>(**mode) : std::nullopt;
    return compute::run_pipeline_scalar_shortcut(*route, rest, *done, view);
  }
  return run_from_parent(p, all, p.palette, p.palette_alpha);
}

CoreResult<std::optional<std::string>> fill_planned_mode(const CoreImage::Pipeline& p) {
  const CoreImage& parent = checked_parent(p);
  auto m = image_mode_name(parent);
  if (!m) return std::unexpected(std::move(m.error()));
  if (auto expanded = expanded_palette_mode(p, parent)) m = std::move(*expanded);

  if (!p.ops || p.ops->checkpointable) return std::optional<std::string>(std::move(*m));
  return fold_chain(
      p.ops.get(), *m, [](const OpChainNode& n) -> auto& { return n.mode_memo; },
      [](const std::string& mode, const ImageOp& op) { return compute::op_output_mode(op, mode); });
}

CoreResult<std::optional<ImageSize>> fill_planned_size(const CoreImage::Pipeline& p) {
  auto parent_size = checked_parent(p).size();
  if (!parent_size) return std::unexpected(std::move(parent_size.error()));
  return fold_chain(
      p.ops.get(), *parent_size, [](const OpChainNode& n) -> auto& { return n.size_memo; },
      [](ImageSize size, const ImageOp& op) {
        return compute::planned_size_after(size, std::span<const ImageOp>(&op, 1));
      });
}

CoreResult<SharedPixels> CoreImage::materialize(const CoreImage& parent, std::span<const compute::ImageOp> ops,
                                                const std::optional<std::string>& mode,
                                                std::optional<compute::BackendKind> requested,
                                                const std::optional<Bytes>& palette,
                                                const std::optional<Bytes>& palette_alpha) {
  auto route = compute::route_pipeline(ops, requested);
  if (!route) return std::unexpected(std::move(route.error()));
  CoreResult<SharedPixels> pixels;
  try {
    pixels = fresh_pixels(parent);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
  if (!pixels) return pixels;
  return compute::execute_pipeline(parent, *pixels, ops, mode, *route, palette, palette_alpha);
}

CoreResult<SharedPixels> CoreImage::materialize(const Pipeline& pipeline) {
  invariant(pipeline.parent != nullptr, "pipeline image without a parent");
  const auto ops = flatten_op_chain(pipeline.ops);
  return materialize(*pipeline.parent, *ops, pipeline.mode, pipeline.requested_backend, pipeline.palette,
                     pipeline.palette_alpha);
}

}  // namespace mavrel::image
