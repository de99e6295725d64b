#pragma once
// The decoded still raster that every decoder hands out and every encoder
// takes, the outcome of a decode call, and the one routine that checks a
// raster is self-consistent before it crosses the codec boundary.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/image_metadata.hpp"
#include "codecs/layout.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs {

enum class CodecColorType : std::uint8_t {
  L8 = 0,
  La8 = 1,
  Rgb8 = 2,
  Rgba8 = 3,
  Cmyk8 = 4,
  L16 = 5,
  La16 = 6,
  Rgb16 = 7,
  Rgba16 = 8,
  Rgb32F = 9,
  Rgba32F = 10,
  L32F = 11,
  L32I = 12,
};

// Debug names: the variant names.
std::string_view color_type_name(CodecColorType type);
std::string_view layout_name(PixelLayout layout);

// The one colour type each layout is paired with (`L1` and `P8` carry `L8`).
CodecColorType layout_color_type(PixelLayout layout);
// Bytes per pixel of a layout; 0 for `L1`, whose pixels are packed eight to a byte.
std::size_t layout_bytes_per_pixel(PixelLayout layout);
// The exact byte length of a width x height raster in `layout` (rows of
// (width + 7) / 8 bytes for `L1`), or none when it overflows 64 bits.
std::optional<std::uint64_t> raster_byte_length(PixelLayout layout, std::uint32_t width, std::uint32_t height);

// The palette of an indexed raster: 1 to 256 RGB entries and alpha bytes for
// at most that many leading entries. Built through `create` wherever the shape
// is not already guaranteed.
struct IndexedPalette {
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> alpha;

  // Takes both vectors; on failure both are released.
  static std::expected<IndexedPalette, CodecError> create(std::vector<std::uint8_t> rgb,
                                                          std::vector<std::uint8_t> alpha);

  std::size_t entry_count() const { return rgb.size() / 3; }

  friend bool operator==(const IndexedPalette&, const IndexedPalette&) = default;
};

// The palette shape rule: 3 to 768 colour bytes, a multiple of 3, and no more
// alpha bytes than entries. Returns the entry count.
std::expected<std::size_t, CodecError> check_palette_shape(std::size_t rgb_length, std::size_t alpha_length);

// A container segment the decoder does not interpret, carried unchanged (PNG
// chunks of unknown type with their safe-to-copy bit, GIF extensions with an
// unknown label).
struct UnrecognisedSegment {
  std::vector<std::uint8_t> tag;
  std::vector<std::uint8_t> payload;
  std::uint8_t safe_to_copy = 0;
  friend bool operator==(const UnrecognisedSegment&, const UnrecognisedSegment&) = default;
};

// A metadata segment carried unchanged (PNG ancillary chunks, JPEG metadata
// marker segments, GIF comment, plain-text and application extensions).
struct KeptSegment {
  std::vector<std::uint8_t> tag;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const KeptSegment&, const KeptSegment&) = default;
};

struct Hotspot {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Hotspot&, const Hotspot&) = default;
};

// The pixel bytes of a decoded raster: a support::ByteBuffer, so that a
// decoder's buffer becomes an image's samples (and an image's samples a
// raster) without a copy, with the ways of the std::vector<std::uint8_t> it
// stands for: built from and compared with one (building copies), and the
// count constructor and `resize` giving zeros. A decoder that writes every
// byte takes `uninit(n)` instead.
class PixelBytes : public support::ByteBuffer {
 public:
  using Base = support::ByteBuffer;
  using Base::Base;
  PixelBytes() = default;
  PixelBytes(std::initializer_list<std::uint8_t> bytes) : Base(bytes) {}
  explicit PixelBytes(size_type n) : Base(n, 0) {}
  PixelBytes(Base&& buffer) noexcept : Base(std::move(buffer)) {}  // NOLINT: implicit on purpose
  PixelBytes(const std::vector<std::uint8_t>& bytes) : Base(bytes.begin(), bytes.end()) {}  // NOLINT
  PixelBytes& operator=(std::initializer_list<std::uint8_t> bytes) {
    Base::assign(bytes);
    return *this;
  }

  // `n` bytes with no value yet, for a writer of every one of them.
  static PixelBytes uninit(std::size_t n) { return PixelBytes(support::uninit_bytes(n)); }

  void resize(size_type n) { Base::resize(n, 0); }
  void resize(size_type n, std::uint8_t value) { Base::resize(n, value); }

  // The buffer itself, to move on without a copy.
  Base& buffer() & { return *this; }
  Base&& take() && { return std::move(*this); }

  operator std::vector<std::uint8_t>() const { return std::vector<std::uint8_t>(begin(), end()); }  // NOLINT

  friend bool operator==(const PixelBytes& a, const std::vector<std::uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  // Two buffers by their bytes (without it, the comparison above and the
  // vector's own would both apply).
  friend bool operator==(const PixelBytes& a, const PixelBytes& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
};

// One decoded still raster, owned by value. Pixels are stored row after row,
// top row first, channels interleaved, multi-byte samples little-endian, no
// gap between rows (only `L1` rows end on a whole byte, most significant bit
// first). Fields a decoder does not fill stay empty or absent.
struct DecodedImage {
  PixelBytes pixels;
  // Set instead of `pixels` when the bytes stay with their owner (an image
  // being saved lends its samples to the encoder): `borrowed` is the view,
  // `pixel_owner` what keeps it alive. Readers take pixel_bytes().
  std::span<const std::uint8_t> borrowed;
  std::shared_ptr<const void> pixel_owner;
  std::vector<UnrecognisedSegment> unrecognised_segments;
  std::vector<KeptSegment> kept_segments;
  std::optional<IndexedPalette> palette;
  ImageMetadata metadata;
  std::optional<ByteOrder> byte_order;
  std::optional<AlphaKind> transparency;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Cursor hotspot (ICO cursors only).
  std::optional<Hotspot> hotspot;
  CodecColorType color_type = CodecColorType::L8;
  PixelLayout layout = PixelLayout::L8;

  // Replace one collection, releasing the previous one.
  DecodedImage with_unknown_chunks(std::vector<UnrecognisedSegment> segments) && {
    unrecognised_segments = std::move(segments);
    return std::move(*this);
  }
  DecodedImage with_metadata_chunks(std::vector<KeptSegment> segments) && {
    kept_segments = std::move(segments);
    return std::move(*this);
  }
  DecodedImage with_color_metadata(ColorMetadata color) && {
    metadata.color = std::move(color);
    return std::move(*this);
  }

  bool is_borrowed() const { return pixel_owner != nullptr; }
  // The pixel bytes, owned or borrowed.
  std::span<const std::uint8_t> pixel_bytes() const {
    return is_borrowed() ? borrowed : std::span<const std::uint8_t>(pixels);
  }
  // The same raster owning a copy of its pixel bytes.
  DecodedImage owned_copy() const;

  friend bool operator==(const DecodedImage& a, const DecodedImage& b);
};

// Categories of diagnostics; a format decoder may use further values of its own.
inline constexpr std::uint8_t DIAGNOSTIC_CATEGORY_DECODER = 0;
inline constexpr std::uint8_t DIAGNOSTIC_CATEGORY_TRAILING_INPUT = 2;

// A non-fatal finding of a decoder.
struct CodecDiagnostic {
  std::optional<std::uint64_t> offset;
  // snake_case label ("trailing_input", "png_missing_iend"); static text.
  const char* identity = "";
  std::uint8_t category = DIAGNOSTIC_CATEGORY_DECODER;
  // None when a decoder records the finding; the decode operation sets its own.
  std::optional<CodecStage> stage;
  ImageFormat format = ImageFormat::Png;

  friend bool operator==(const CodecDiagnostic& a, const CodecDiagnostic& b) {
    return a.offset == b.offset && std::string_view(a.identity) == std::string_view(b.identity) &&
           a.category == b.category && a.stage == b.stage && a.format == b.format;
  }
};

// The result of a decode call: a validated raster with the input bytes it
// occupied (when tracked) and the findings, or the error that ended it.
class DecodeOutcome {
 public:
  enum class Kind : std::uint8_t {
    Decoded = 0,          // the consumed length is not tracked
    DecodedConsumed = 1,  // `consumed` is the number of input bytes the image occupies
    Failed = 2,
  };

  static DecodeOutcome decoded(DecodedImage image, ImageFormat format,
                               std::vector<CodecDiagnostic> diagnostics = {});
  static DecodeOutcome decoded_consumed(DecodedImage image, std::uint64_t consumed, ImageFormat format,
                                        std::vector<CodecDiagnostic> diagnostics = {});
  static DecodeOutcome failed(CodecError error);

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ != Kind::Failed; }

  // The accessors of the decoded kinds throw InvariantFailure on a failed
  // outcome, and `error` throws on a decoded one.
  std::uint64_t consumed() const;
  const DecodedImage& image() const;
  DecodedImage& image();
  const std::vector<CodecDiagnostic>& diagnostics() const;
  ImageFormat format() const;
  const CodecError& error() const;

 private:
  struct Success {
    std::uint64_t consumed = 0;
    DecodedImage image;
    std::vector<CodecDiagnostic> diagnostics;
    ImageFormat format = ImageFormat::Png;
  };
  DecodeOutcome(Kind kind, std::variant<Success, CodecError> value) : kind_(kind), value_(std::move(value)) {}
  const Success& success() const;

  Kind kind_;
  std::variant<Success, CodecError> value_;
};

// Checks that a raster is self-consistent: non-zero dimensions, a pixel byte
// length that matches the dimensions and layout, the layout's colour type, a
// palette only on `P8` rasters, and every index inside that palette. Errors
// carry no format, stage, offset or identity.
std::expected<void, CodecError> validate_decoded_raster(const DecodedImage& image);

}  // namespace mavrel::codecs
