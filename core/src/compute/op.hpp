#pragma once
// ImageOp: the one description of a pixel operation.
//
// A record is a kind byte (ImageOpKind, 84 kinds in a fixed order) plus the
// kind's parameters in a fixed field order. Every back end (CPU, SIMD, GPU)
// and the planner receive the same record unchanged; a lazy image keeps its
// pending operations as records in the order in which they were appended.
//
// Records are values. Operands that may be large (images, masks, band lists,
// tables, point lists, the alpha band of PutAlphaData) are immutable and
// shared by reference count: copying a record adds one reference to each,
// releasing it drops one. Merge's mode text is the one owned member and is
// copied with the record. PutData's sample buffer is copied through its own
// copy operation (PutDataBuffer).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "compute/materialized.hpp"
#include "image/modes/mode.hpp"

namespace mavrel::image {
class CoreImage;
}

namespace mavrel::compute {

enum class ImageOpKind : std::uint8_t {
  Resize = 0,
  ResizeBoxed = 1,
  Crop = 2,
  Rotate = 3,
  Transpose = 4,
  Thumbnail = 5,
  Reduce = 6,
  Convert = 7,
  ConvertLab = 8,
  RemapPalette = 9,
  Filter3x3 = 10,
  Filter5x5 = 11,
  GaussianBlur = 12,
  BoxBlur = 13,
  BoxBlurXY = 14,
  MedianFilter = 15,
  MaxFilter = 16,
  MinFilter = 17,
  RankFilter = 18,
  Autocontrast = 19,
  Equalize = 20,
  EqualizeMasked = 21,
  Invert = 22,
  Flip = 23,
  Mirror = 24,
  Posterize = 25,
  Solarize = 26,
  Grayscale = 27,
  Colorize = 28,
  Contain = 29,
  Cover = 30,
  Fit = 31,
  Pad = 32,
  Scale = 33,
  Expand = 34,
  CropBorder = 35,
  Add = 36,
  Subtract = 37,
  Multiply = 38,
  Screen = 39,
  Darker = 40,
  Lighter = 41,
  Difference = 42,
  Overlay = 43,
  HardLight = 44,
  SoftLight = 45,
  AddModulo = 46,
  SubtractModulo = 47,
  LogicalAnd = 48,
  LogicalOr = 49,
  LogicalXor = 50,
  Constant = 51,
  Offset = 52,
  Duplicate = 53,
  InvertChops = 54,
  Brightness = 55,
  Contrast = 56,
  ColorSaturation = 57,
  Sharpness = 58,
  EffectSpread = 59,
  Paste = 60,
  AlphaComposite = 61,
  Merge = 62,
  BlendModule = 63,
  CompositeModule = 64,
  Eval = 65,
  EffectNoise = 66,
  Color3DLut = 67,
  Transform = 68,
  PutPixel = 69,
  PutData = 70,
  PutAlpha = 71,
  PutAlphaData = 72,
  ExtractBand = 73,
  DrawLine = 74,
  DrawRectangle = 75,
  DrawRoundedRect = 76,
  DrawEllipse = 77,
  DrawCircle = 78,
  DrawPolygon = 79,
  DrawArc = 80,
  DrawChord = 81,
  DrawPieslice = 82,
  DrawPoint = 83,
};

inline constexpr std::size_t IMAGE_OP_KIND_COUNT = 84;

// The display name under which the registry, messages and telemetry know a
// kind. Three siblings share their base kind's name: ResizeBoxed is "Resize",
// BoxBlurXY is "BoxBlur", EqualizeMasked is "Equalize". The text has static
// storage duration. A byte outside 0..83 is a broken invariant. (The name is
// the kind's row in compute/engine/op_kinds.hpp.)
std::string_view op_kind_name(ImageOpKind kind);

// Resampling filter byte.
enum class ResampleFilter : std::uint8_t { Nearest = 0, Bilinear = 1, Bicubic = 2, Lanczos = 3, Box = 4, Hamming = 5 };

// Convert's dither byte. The constructor stores NotApplicable for every target
// other than "1" and "P".
enum class DitherCode : std::uint8_t { None = 0, FloydSteinberg = 1, NotApplicable = 2 };

enum class TransposeMethod : std::uint8_t {
  FlipLeftRight = 0,
  FlipTopBottom = 1,
  Rotate90 = 2,
  Rotate180 = 3,
  Rotate270 = 4,
  Transpose = 5,
  Transverse = 6,
};

// Affine takes 6 coefficients, perspective and quad 8, mesh 12 per cell.
enum class TransformMethod : std::uint8_t { Affine = 0, Perspective = 1, Quad = 2, Mesh = 3 };

// A pixel value: first band (red or grey) in the lowest byte, then green,
// blue and alpha.
using PackedColor = std::uint32_t;
// A colour that may be absent.
using OptionalColor = std::optional<PackedColor>;

constexpr PackedColor pack_color(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return PackedColor{b0} | (PackedColor{b1} << 8) | (PackedColor{b2} << 16) | (PackedColor{b3} << 24);
}
// Byte i (0 = first band) of a packed colour.
constexpr std::uint8_t color_byte(PackedColor c, unsigned i) { return static_cast<std::uint8_t>(c >> (8 * i)); }

struct PointI32 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PointI32&, const PointI32&) = default;
};

// Shared, immutable operands. A null pointer stands for an operand that is
// absent; operands the table marks as required are never null.
using SharedImage = std::shared_ptr<const image::CoreImage>;
using SharedImageList = std::shared_ptr<const std::vector<image::CoreImage>>;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using SharedF64Array = std::shared_ptr<const std::vector<double>>;
using SharedPointList = std::shared_ptr<const std::vector<PointI32>>;
// A DynamicImage of the ImageLuma8 variant.
using SharedGreyBuffer = SharedPixels;

// PutData's sample bytes: an immutable byte view together with whatever owns
// the bytes (a vector, or a buffer of the caller such as a Python object's
// storage). Copying the buffer copies the owner handle, which is how the
// owner shares or duplicates its bytes; the view stays valid while any copy
// lives.
class PutDataBuffer {
 public:
  PutDataBuffer() = default;
  static PutDataBuffer from_vector(std::vector<std::uint8_t> bytes);
  // `bytes` must stay valid for as long as `owner` lives.
  static PutDataBuffer from_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    PutDataBuffer b;
    b.owner_ = std::move(owner);
    b.bytes_ = bytes;
    return b;
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // The owner handle, for identity checks.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

class ImageOp {
 public:
  // Payloads, one per kind, in kind order; fields in record order.
  struct Resize {
    ResampleFilter resample = ResampleFilter::Nearest;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct ResizeBoxed {
    ResampleFilter resample = ResampleFilter::Nearest;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<double, 4> box{};  // x0, y0, x1, y1 in source pixels
  };
  struct Crop {
    std::uint32_t left = 0;
    std::uint32_t upper = 0;
    std::uint32_t right = 0;
    std::uint32_t lower = 0;
  };
  struct Rotate {
    ResampleFilter resample = ResampleFilter::Nearest;
    bool expand = false;
    OptionalColor fillcolor;
    bool nearest = false;  // sampling forced to nearest (nearest filter, or mode "1" / "P")
    double angle = 0.0;    // degrees
    std::optional<std::array<double, 2>> center;
    std::optional<std::array<double, 2>> translate;
  };
  struct Transpose {
    TransposeMethod method = TransposeMethod::FlipLeftRight;
  };
  struct Thumbnail {
    ResampleFilter resample = ResampleFilter::Nearest;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Reduce {
    std::uint32_t x_factor = 0;
    std::uint32_t y_factor = 0;
  };
  struct Convert {
    image::ImageMode target = image::ImageMode::L;
    DitherCode dither = DitherCode::None;
    // Never filled by a constructor; its presence makes the SIMD back end and
    // the planner refuse the operation.
    SharedF64Array conversion_table;
  };
  struct ConvertLab {
    SharedBytes profile;  // the built-in Lab identity colour profile
  };
  struct RemapPalette {
    SharedBytes dest_map;  // new palette index for each old index (at most 256 used)
  };
  struct Filter3x3 {
    std::array<float, 9> kernel{};  // row-major
    float scale = 0.0f;
    float offset = 0.0f;
  };
  struct Filter5x5 {
    std::array<float, 25> kernel{};  // row-major
    float scale = 0.0f;
    float offset = 0.0f;
  };
  struct GaussianBlur {
    float radius = 0.0f;
  };
  struct BoxBlur {
    std::uint32_t radius = 0;  // one pass
  };
  struct BoxBlurXY {
    float radius_x = 0.0f;
    float radius_y = 0.0f;
    std::uint32_t passes = 0;
  };
  struct MedianFilter {
    std::uint32_t size = 0;
  };
  struct MaxFilter {
    std::uint32_t size = 0;
  };
  struct MinFilter {
    std::uint32_t size = 0;
  };
  struct RankFilter {
    std::uint32_t size = 0;
    std::uint32_t rank = 0;
  };
  struct Autocontrast {
    double cutoff = 0.0;
    SharedImage mask;  // optional
  };
  struct Equalize {};
  struct EqualizeMasked {
    SharedImage mask;
  };
  struct Invert {};
  struct Flip {};    // top to bottom
  struct Mirror {};  // left to right
  struct Posterize {
    std::uint8_t bits = 0;
  };
  struct Solarize {
    std::uint8_t threshold = 0;
  };
  struct Grayscale {};
  struct Colorize {
    std::array<std::uint8_t, 3> black{};
    std::array<std::uint8_t, 3> white{};
    std::uint8_t blackpoint = 0;
    std::uint8_t midpoint = 0;
    std::uint8_t whitepoint = 0;
    std::optional<std::array<std::uint8_t, 3>> mid;
  };
  struct Contain {
    ResampleFilter resample = ResampleFilter::Nearest;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Cover {
    ResampleFilter resample = ResampleFilter::Nearest;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Fit {
    ResampleFilter resample = ResampleFilter::Nearest;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double bleed = 0.0;
    std::array<double, 2> centering{};  // x, y
  };
  struct Pad {
    ResampleFilter resample = ResampleFilter::Nearest;
    OptionalColor color;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<double, 2> centering{};  // x, y
  };
  struct Scale {
    ResampleFilter resample = ResampleFilter::Nearest;
    double factor = 0.0;
  };
  struct Expand {
    std::int32_t border = 0;  // a negative border is refused by the executor
    PackedColor fill = 0;
  };
  struct CropBorder {
    std::uint32_t border = 0;
  };
  struct Add {
    double scale = 0.0;
    double offset = 0.0;
    SharedImage image;  // second operand
  };
  struct Subtract {
    double scale = 0.0;
    double offset = 0.0;
    SharedImage image;
  };
  struct Multiply {
    SharedImage image;
  };
  struct Screen {
    SharedImage image;
  };
  struct Darker {
    SharedImage image;
  };
  struct Lighter {
    SharedImage image;
  };
  struct Difference {
    SharedImage image;
  };
  struct Overlay {
    SharedImage image;
  };
  struct HardLight {
    SharedImage image;
  };
  struct SoftLight {
    SharedImage image;
  };
  struct AddModulo {
    SharedImage image;
  };
  struct SubtractModulo {
    SharedImage image;
  };
  struct LogicalAnd {
    SharedImage image;
  };
  struct LogicalOr {
    SharedImage image;
  };
  struct LogicalXor {
    SharedImage image;
  };
  struct Constant {
    std::uint8_t value = 0;  // grey level
  };
  struct Offset {
    std::int32_t xoffset = 0;
    std::int32_t yoffset = 0;
  };
  struct Duplicate {};
  struct InvertChops {};
  struct Brightness {
    double factor = 0.0;
  };
  struct Contrast {
    double factor = 0.0;
  };
  struct ColorSaturation {
    double factor = 0.0;
  };
  struct Sharpness {
    double factor = 0.0;
  };
  struct EffectSpread {
    std::int32_t distance = 0;
  };
  struct Paste {
    bool mask_alpha = false;  // use the mask's alpha band (mask mode "LA", "RGBA" or "RGBa")
    std::int32_t x = 0;       // destination position
    std::int32_t y = 0;
    std::int32_t width = 0;   // pasted region
    std::int32_t height = 0;
    SharedImage mask;   // optional
    SharedImage image;  // the source (a colour is pasted as a source image filled with it)
  };
  struct AlphaComposite {
    std::array<std::uint32_t, 2> dest{};
    std::array<std::uint32_t, 2> source{};
    SharedImage image;
  };
  struct Merge {
    image::ImageMode target = image::ImageMode::L;  // of the result
    SharedImageList bands;
    std::string mode;  // the result's mode name (owned)
  };
  struct BlendModule {
    double alpha = 0.0;
    SharedImage image;
  };
  struct CompositeModule {
    bool mask_alpha = false;  // use the mask's alpha band rather than its grey value
    SharedImage image;
    SharedImage mask;
  };
  struct Eval {
    SharedBytes lut;  // point lookup table
  };
  struct EffectNoise {
    double sigma = 0.0;
  };
  struct Color3DLut {
    std::array<std::uint32_t, 3> size{};  // table size per axis
    std::uint32_t channels = 0;           // values per table entry, 3 or 4
    image::PixelMode source_mode = image::PixelMode::L;  // of the input
    image::PixelMode target_mode = image::PixelMode::L;  // of the result
    SharedF64Array table;
  };
  struct Transform {
    ResampleFilter resample = ResampleFilter::Nearest;
    TransformMethod method = TransformMethod::Affine;
    OptionalColor fillcolor;                // stored present by every constructor (0 without a fill colour)
    std::uint8_t fill = 0;                  // 1: outside positions become zero; 0: they keep the fill colour
    std::optional<std::uint8_t> fill_level;  // when present the fill is (level, 0, 0, 255)
    std::uint32_t width = 0;                // output size
    std::uint32_t height = 0;
    SharedF64Array data;  // coefficients
  };
  struct PutPixel {
    std::uint8_t value_is_level = 0;  // 1: value is (index, index, index, 255) of a palette image
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    PackedColor value = 0;
  };
  struct PutData {
    image::PixelMode data_mode = image::PixelMode::L;  // gives the bytes per pixel of `data`
    PutDataBuffer data;
  };
  struct PutAlpha {
    std::uint8_t alpha = 0;      // constant alpha
    image::PixelMode source_mode = image::PixelMode::L;  // of the image the alpha is put into
  };
  struct PutAlphaData {
    image::PixelMode source_mode = image::PixelMode::L;  // of the image the alpha is put into
    SharedGreyBuffer alpha_band;
  };
  struct ExtractBand {
    std::uint8_t band = 0;
  };
  struct DrawLine {
    bool blend = false;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    PackedColor ink = 0;
    std::int32_t width = 0;
  };
  struct DrawRectangle {
    OptionalColor fill;
    OptionalColor outline;
    bool blend = false;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t width = 0;  // outline width
  };
  struct DrawRoundedRect {
    OptionalColor fill;
    OptionalColor outline;
    bool blend = false;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t width = 0;
    double radius = 0.0;  // corner radius
  };
  struct DrawEllipse {  // the box of the ellipse
    OptionalColor fill;
    OptionalColor outline;
    bool blend = false;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t width = 0;
  };
  struct DrawCircle {
    OptionalColor fill;
    OptionalColor outline;
    bool blend = false;
    std::int32_t cx = 0;
    std::int32_t cy = 0;
    std::int32_t radius = 0;
    std::int32_t width = 0;
  };
  struct DrawPolygon {
    OptionalColor fill;
    OptionalColor outline;
    bool blend = false;
    std::int32_t width = 0;
    SharedPointList points;
  };
  struct DrawArc {
    OptionalColor ink;  // absent: nothing is drawn
    bool blend = false;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t width = 0;
    double start = 0.0;  // degrees
    double end = 0.0;
  };
  struct DrawChord {
    OptionalColor fill;
    OptionalColor outline;
    bool blend = false;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t width = 0;
    double start = 0.0;
    double end = 0.0;
  };
  struct DrawPieslice {
    OptionalColor fill;
    OptionalColor outline;
    bool blend = false;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t width = 0;
    double start = 0.0;
    double end = 0.0;
  };
  struct DrawPoint {
    bool blend = false;
    PackedColor ink = 0;
    SharedPointList points;
  };

  // Alternative index == kind byte.
  using Payload =
      std::variant<Resize, ResizeBoxed, Crop, Rotate, Transpose, Thumbnail, Reduce, Convert, ConvertLab, RemapPalette,
                   Filter3x3, Filter5x5, GaussianBlur, BoxBlur, BoxBlurXY, MedianFilter, MaxFilter, MinFilter,
                   RankFilter, Autocontrast, Equalize, EqualizeMasked, Invert, Flip, Mirror, Posterize, Solarize,
                   Grayscale, Colorize, Contain, Cover, Fit, Pad, Scale, Expand, CropBorder, Add, Subtract, Multiply,
                   Screen, Darker, Lighter, Difference, Overlay, HardLight, SoftLight, AddModulo, SubtractModulo,
                   LogicalAnd, LogicalOr, LogicalXor, Constant, Offset, Duplicate, InvertChops, Brightness, Contrast,
                   ColorSaturation, Sharpness, EffectSpread, Paste, AlphaComposite, Merge, BlendModule,
                   CompositeModule, Eval, EffectNoise, Color3DLut, Transform, PutPixel, PutData, PutAlpha,
                   PutAlphaData, ExtractBand, DrawLine, DrawRectangle, DrawRoundedRect, DrawEllipse, DrawCircle,
                   DrawPolygon, DrawArc, DrawChord, DrawPieslice, DrawPoint>;
  static_assert(std::variant_size_v<Payload> == IMAGE_OP_KIND_COUNT);

  template <class P>
  static constexpr bool is_payload = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<P, std::variant_alternative_t<I, Payload>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Payload>>{});

  // A record of the payload's kind.
  template <class P>
    requires is_payload<std::remove_cvref_t<P>>
  ImageOp(P&& payload) : payload_(std::forward<P>(payload)) {}  // NOLINT: implicit by design

  // Copy, move and destruction are defined in op.cpp: the 84-way variant's
  // special members are costly to instantiate, and every file that includes
  // this header would otherwise compile them again.
  ImageOp(const ImageOp& other);
  ImageOp(ImageOp&& other) noexcept;
  ImageOp& operator=(const ImageOp& other);
  ImageOp& operator=(ImageOp&& other) noexcept;
  ~ImageOp();

  ImageOpKind kind() const { return static_cast<ImageOpKind>(payload_.index()); }
  std::string_view name() const { return op_kind_name(kind()); }

  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }

  template <class P>
  const P* get_if() const {
    return std::get_if<P>(&payload_);
  }
  template <class P>
  P* get_if() {
    return std::get_if<P>(&payload_);
  }

  // A copy: shared operands gain one reference each, absent ones stay
  // absent, Merge's mode text is copied, PutData's buffer is copied through
  // its owner handle.
  ImageOp clone() const;

 private:
  Payload payload_;
};

}  // namespace mavrel::compute
