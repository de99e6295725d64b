#pragma once
// CoreImage: the image record that every Python Image owns and that every
// image-level operation takes and returns.
//
// The pixels are kept in one of four forms:
// - Native: stored pixels (a DynamicImage shared by reference count);
// - Indexed: a "P" image, its palette indices plus the palette;
// - Encoded: an image opened from a file and not decoded yet;
// - Pipeline: a lazy view, pending operations over a parent image.
// Beside the pixels a record carries its mode name (when the storage alone
// does not imply it), palette, EXIF block, the header record of the file it
// came from and that file's format.
//
// A record is a value. Copies share the stored pixels, the run-once cells,
// the encoded source and the parent by reference count, and copy everything
// else (header records deeply). Shared pixels are never written in place.
// The Indexed, Encoded and Pipeline forms compute their pixels at most once,
// in a cell shared by all copies, and return the stored pixels or the stored
// error on every later access.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/info.hpp"
#include "compute/backend_kind.hpp"
#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "support/error.hpp"
#include "image/modes/mode.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::image {

using codecs::CoreImageInfo;
using compute::MaterializedCache;
using compute::SharedPixels;
using Bytes = std::vector<std::uint8_t>;

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Operations in flattened order, shared by the chains that flatten into it
// (lazy.cpp): entries are only ever added at its end, within a capacity fixed
// when it is made, so that earlier entries never move.
class OpRun;

// The flattened operations of a chain, oldest first: the first `size()`
// entries of a shared run. A contiguous range (it converts to a span of
// operations) that stays valid while the run is extended by longer chains.
class OpList {
 public:
  OpList() = default;
  OpList(std::shared_ptr<OpRun> run, const compute::ImageOp* data, std::size_t size)
      : run_(std::move(run)), data_(data), size_(size) {}

  const compute::ImageOp* begin() const { return data_; }
  const compute::ImageOp* end() const { return data_ + size_; }
  const compute::ImageOp* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const compute::ImageOp& operator[](std::size_t i) const { return data_[i]; }
  const compute::ImageOp& front() const { return data_[0]; }
  const compute::ImageOp& back() const { return data_[size_ - 1]; }
  const std::shared_ptr<OpRun>& run() const { return run_; }

 private:
  std::shared_ptr<OpRun> run_;
  const compute::ImageOp* data_ = nullptr;
  std::size_t size_ = 0;
};

// The pending operations of a lazy image as a persistent list: every node
// points at the operations applied before it, so lazy images derived from
// one pipeline share their common prefix. A node never changes after it is
// built, except that its flattened list is filled once on first use. The
// flattened lists of one line of appends share one run, so that a chain of n
// operations flattened at every step holds O(n) operations, not O(n²).
struct OpChainNode {
  OpChainNode() = default;
  OpChainNode(const OpChainNode&) = delete;
  OpChainNode& operator=(const OpChainNode&) = delete;
  // Releases the nodes it alone holds one after the other instead of
  // recursively, so that a very long chain cannot exhaust the stack.
  ~OpChainNode();

  // The first node of a chain: count 1, checkpointable when the operation's
  // kind is checkpoint-eligible (lazy.hpp).
  static std::shared_ptr<const OpChainNode> first(compute::ImageOp op);
  // A node after `ops` (shared, never copied): count ops.count + 1,
  // checkpointable when `ops` is and the operation's kind is eligible.
  static std::shared_ptr<const OpChainNode> append(std::shared_ptr<const OpChainNode> ops, compute::ImageOp op);

  std::optional<compute::ImageOp> op;  // none for the empty root of a rebuilt chain
  std::shared_ptr<const OpChainNode> prev;
  std::uint64_t count = 0;  // operations from the first node up to this one
  // The whole chain's operations, oldest first.
  mutable compute::RunOnceCell<std::shared_ptr<const OpList>> flat_ops;
  bool checkpointable = true;  // every operation of the chain keeps the mode

  // Memos of the plans folded along the chain (lazy.cpp): the planned size
  // after this node from a parent of size `from`, and the mode after it from
  // a starting mode `from` (none once an operation gave none). Each is
  // published once and never changed; a fold from another start passes it by.
  struct SizeMemo {
    ImageSize from;
    std::optional<ImageSize> value;
  };
  struct ModeMemo {
    std::string from;
    std::optional<std::string> value;
  };
  mutable std::atomic<const SizeMemo*> size_memo{nullptr};
  mutable std::atomic<const ModeMemo*> mode_memo{nullptr};
};

// An opened file, shared by every copy of the image opened from it.
struct EncodedSource {
  // A pixel fill supplied by whoever opens the file, used in place of the
  // codec front end when set. Without one the images opened from this
  // source decode through the codec front end: once per source (in
  // `decoded`), then the raster is converted (materialize.hpp).
  using PixelFill = std::function<CoreResult<SharedPixels>(const EncodedSource&)>;

  std::optional<CoreImageInfo> info;  // the header as inspected
  std::shared_ptr<const Bytes> bytes;  // the file bytes
  codecs::ImageFormat format = codecs::ImageFormat::Jpeg;
  PixelFill fill_pixels;

  // Run-once results, filled on first use: the decoded pixels (the codec's
  // buffer taken over, shared by every image of this source), and the
  // verification result that Image.verify keeps.
  mutable compute::RunOnceCell<CoreResult<SharedPixels>> decoded;
  mutable compute::RunOnceCell<std::expected<void, codecs::CodecError>> verified;

  std::size_t length() const { return bytes ? bytes->size() : 0; }
};

// Run-once cells of a lazy image's plan: none when the plan cannot tell.
using PlannedSizeCell = compute::RunOnceCell<CoreResult<std::optional<ImageSize>>>;
using PlannedModeCell = compute::RunOnceCell<CoreResult<std::optional<std::string>>>;

class CoreImage {
 public:
  struct Native {
    std::optional<std::string> mode;  // when it differs from the one `layout` implies
    std::optional<Bytes> palette;     // RGB triples
    std::optional<Bytes> palette_alpha;  // one alpha byte per palette entry
    std::optional<Bytes> exif;        // the raw EXIF block
    std::optional<CoreImageInfo> info;  // header record of the source file
    SharedPixels pixels;              // never null
    std::optional<codecs::ImageFormat> format;  // of the source file
    PixelLayout layout = PixelLayout::L8;        // of the storage
  };

  struct Indexed {
    raster::L8Buffer indices;  // one palette index per pixel; the image's size
    Bytes palette;             // RGB triples, always present
    Bytes palette_alpha;       // empty: every entry opaque; entries past its end opaque
    std::optional<Bytes> exif;
    std::optional<CoreImageInfo> info;
    std::shared_ptr<MaterializedCache> cache;  // the indices as an ImageLuma8, once computed
    std::optional<codecs::ImageFormat> format;

    Indexed() = default;
    Indexed(Indexed&&) noexcept = default;
    Indexed& operator=(Indexed&&) noexcept = default;
    // Copies the indices; the cache stays shared.
    Indexed(const Indexed& other);
    Indexed& operator=(const Indexed& other);
  };

  struct Encoded {
    std::optional<CoreImageInfo> info;  // the header as inspected when the file was opened
    std::shared_ptr<const EncodedSource> source;
    std::shared_ptr<MaterializedCache> cache;  // filled by decoding
    std::optional<codecs::ImageFormat> format;  // the format recorded in `info`
  };

  // A cell of an earlier pipeline over the same parent holding the result of
  // the first `count` operations of this pipeline's chain.
  struct Checkpoint {
    std::shared_ptr<MaterializedCache> cache;
    std::uint64_t count = 0;
  };

  struct Pipeline {
    std::optional<std::string> mode;  // the result's mode name when the pipeline fixes it
    std::optional<Bytes> palette;     // for a P-mode pipeline, the palette its result keeps
    std::optional<Bytes> palette_alpha;
    std::shared_ptr<const CoreImage> parent;  // what the pending operations apply to
    std::shared_ptr<const OpChainNode> ops;
    std::optional<Checkpoint> checkpoint;
    std::shared_ptr<MaterializedCache> cache;  // the result pixels
    std::shared_ptr<PlannedSizeCell> planned_size;
    std::shared_ptr<PlannedModeCell> planned_mode;
    std::optional<compute::BackendKind> requested_backend;  // none: automatic choice
    std::optional<codecs::ImageFormat> format;
  };

  using Form = std::variant<Native, Indexed, Encoded, Pipeline>;

  CoreImage(Native form) : form_(std::move(form)) {}      // NOLINT: implicit by design
  CoreImage(Indexed form) : form_(std::move(form)) {}     // NOLINT
  CoreImage(Encoded form) : form_(std::move(form)) {}     // NOLINT
  CoreImage(Pipeline form) : form_(std::move(form)) {}    // NOLINT

  // A blank image whose every pixel is `colour` (first band in the lowest
  // byte); see the mode table in mode.hpp for the storage of each mode.
  // "P" gives an Indexed image with every index 0 and a one-entry palette of
  // the colour's first three bytes. Any other name: ValueError "unrecognized
  // image mode". A zero width or height gives an image without pixels; more
  // pixels than MAX_PIXELS give the pixel-limit DimensionError.
  static CoreResult<CoreImage> create(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t colour);

  // An equal record: what the copy constructor makes.
  CoreImage clone() const { return *this; }

  const Form& form() const { return form_; }
  Form& form() { return form_; }
  template <class F>
  const F* get_if() const {
    return std::get_if<F>(&form_);
  }
  template <class F>
  F* get_if() {
    return std::get_if<F>(&form_);
  }

  // The mode name without computing anything, given the variant of the
  // image's pixels: "P" for Indexed; the mode, else the layout's name, for
  // Native; the header's layout name, else the variant's, for Encoded; the
  // mode, else the variant's name, for Pipeline.
  std::string storage_mode_name(raster::DynamicTag variant) const;

  // The image's size; Encoded answers from its header and Pipeline from its
  // planned size, computing the pixels only when they cannot tell.
  CoreResult<ImageSize> size() const;

  // The pixels, shared. Native shares its pixels; the other forms fill their
  // cache once (Indexed with its indices as an ImageLuma8, not the colours)
  // and later return the same pixels or a copy of the stored error.
  CoreResult<SharedPixels> pixels() const;

  // A private copy of the pixels, after the scalar-storage check.
  CoreResult<raster::DynamicImage> to_owned_pixels() const;

  // Copies of the palette colour table and alpha table (see image.cpp for
  // the rule of each form).
  std::optional<Bytes> palette_bytes() const;
  std::optional<Bytes> palette_alpha() const;

  // A deep copy of the header record; a pipeline answers with the record of
  // the first image down its parent chain that is not a pipeline.
  std::optional<CoreImageInfo> info() const;

  // --- Lazy pipelines (image/front/lazy.cpp) ---

  // A new lazy image: this image with `op` pending. A pipeline is extended
  // by one operation over the same parent (its earlier operations shared,
  // and its computed pixels reused as a checkpoint when every operation
  // keeps the mode); any other image, and a palette pipeline that the
  // operation cannot extend on its indices, becomes the parent of a new
  // pipeline. Nothing is computed; it never fails.
  CoreImage apply_op(compute::ImageOp op) const;

  // Locks a pipeline, and every lazy image it depends on (its parent and
  // the image operands of its operations, copied first), to the back end
  // `kind`, whether or not that back end stays active. The pipeline gets a
  // fresh result cell and loses its checkpoint. Other forms are left as
  // they are.
  void lock_active_backend(compute::BackendKind kind);

  // image1 blended with image2 by `alpha`, as a lazy image. Errors:
  // ValueError "image has wrong mode", "images do not match", and those of
  // the mode and size accessors.
  static CoreResult<CoreImage> blend(const CoreImage& image1, const CoreImage& image2, double alpha);

  // The pixels of a lazy image with these fields evaluated afresh: every
  // image down to the first concrete one is recomputed (an opened file is
  // decoded again); no cell is read or filled. The path of verification.
  static CoreResult<SharedPixels> materialize(const CoreImage& parent, std::span<const compute::ImageOp> ops,
                                              const std::optional<std::string>& mode,
                                              std::optional<compute::BackendKind> requested,
                                              const std::optional<Bytes>& palette,
                                              const std::optional<Bytes>& palette_alpha);
  // The same for a pipeline record's own fields.
  static CoreResult<SharedPixels> materialize(const Pipeline& pipeline);

  // The raw EXIF block, empty when there is none: the stored block of a
  // Native or Indexed image, the whole file of an opened TIFF, the EXIF APP1
  // segment of an opened JPEG; pipelines answer for their first non-pipeline
  // ancestor.
  Bytes exif() const;
  // The same, absent when empty.
  std::optional<Bytes> exif_nonempty() const;

 private:
  Form form_;
};

// The mode name: Native's mode or its layout's name; "P" for Indexed; the
// header's layout name for Encoded (the pixels' variant name without a
// header); Pipeline's mode, else its planned mode, else the name of its
// computed pixels' variant. Errors of the computation are returned unchanged.
CoreResult<std::string> image_mode_name(const CoreImage& image);

// A pipeline's own mode, else its planned mode; none when the plan cannot
// tell. Nothing is computed.
CoreResult<std::optional<std::string>> planned_mode_name(const CoreImage::Pipeline& pipeline);

// The format of the file a record was read from (none for images made in
// memory), whatever its form; and setting it.
std::optional<codecs::ImageFormat> source_format(const CoreImage& record);
void set_source_format(CoreImage& record, std::optional<codecs::ImageFormat> format);

// The shared pixels, after checking the storage of the scalar modes "I" and
// "F" (four bytes per pixel): the pixel limit (DimensionError) and the storage
// size (InternalError "{mode} image has invalid scalar storage").
CoreResult<SharedPixels> validate_scalar_storage(const CoreImage& image);

// The evaluation of lazy pipelines: the run-once computation of a
// pipeline's pixels, and of its planned mode and size (none when the plan
// cannot tell). The real evaluation (below) is installed from the start;
// a replacement can be installed in its place (tests use stand-ins). With a
// slot cleared, a pipeline's plans are unknown and computing its pixels is a
// broken invariant (nothing is stored, so a later access after installation
// computes them).
struct PipelineEvaluator {
  CoreResult<SharedPixels> (*pixels)(const CoreImage::Pipeline& pipeline) = nullptr;
  CoreResult<std::optional<std::string>> (*planned_mode)(const CoreImage::Pipeline& pipeline) = nullptr;
  CoreResult<std::optional<ImageSize>> (*planned_size)(const CoreImage::Pipeline& pipeline) = nullptr;
};
// Installs `evaluator` and returns the one it replaces.
PipelineEvaluator install_pipeline_evaluator(const PipelineEvaluator& evaluator);

// The real evaluation (image/front/lazy.cpp): the run-once computations of
// a pipeline's cells, its pixels (through its checkpoint when it has one
// covering part of the chain), its planned mode and its planned size.
CoreResult<SharedPixels> fill_pipeline_pixels(const CoreImage::Pipeline& pipeline);
CoreResult<std::optional<std::string>> fill_planned_mode(const CoreImage::Pipeline& pipeline);
CoreResult<std::optional<ImageSize>> fill_planned_size(const CoreImage::Pipeline& pipeline);

}  // namespace mavrel::image
