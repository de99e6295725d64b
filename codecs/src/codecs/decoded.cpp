/*
 * Derives the byte length and colour type of a raster from one table of layouts, and checks
 * decoded images against it. `validate_decoded_raster` joins the pieces: it compares the pixel
 * bytes with `raster_byte_length`, the colour type with the table, and a palette with
 * `check_palette_shape`, the same rule `IndexedPalette::create` applies. A `DecodeOutcome` keeps
 * either an image with its findings or an error in one variant, and asking for the side it does
 * not hold fails an invariant. Copying and comparing images read through `pixel_bytes()`, so owned
 * and borrowed pixels are treated alike.
 */
#include "codecs/decoded.hpp"

#include <algorithm>

#include <iterator>

#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

struct LayoutFacts {
  std::string_view name;
  std::size_t bytes_per_pixel;  // 0: packed bits (L1)
  CodecColorType color_type;
};

// Indexed by the layout's byte value.
constexpr LayoutFacts LAYOUTS[] = {
    {"L1", 0, CodecColorType::L8},          {"P8", 1, CodecColorType::L8},
    {"L8", 1, CodecColorType::L8},          {"La8", 2, CodecColorType::La8},
    {"Rgb8", 3, CodecColorType::Rgb8},      {"Rgba8", 4, CodecColorType::Rgba8},
    {"Cmyk8", 4, CodecColorType::Cmyk8},    {"L16", 2, CodecColorType::L16},
    {"La16", 4, CodecColorType::La16},      {"Rgb16", 6, CodecColorType::Rgb16},
    {"Rgba16", 8, CodecColorType::Rgba16},  {"Rgb32F", 12, CodecColorType::Rgb32F},
    {"Rgba32F", 16, CodecColorType::Rgba32F}, {"F32", 4, CodecColorType::L32F},
    {"I32", 4, CodecColorType::L32I},
};

// A value outside the table fails the invariant instead of reading past the array. The bound
// follows the number of rows, so a new layout needs its row at the matching position.
const LayoutFacts& facts(PixelLayout layout) {
  const auto i = static_cast<std::size_t>(layout);
  invariant(i < std::size(LAYOUTS), "pixel layout out of range");
  return LAYOUTS[i];
}

CodecError palette_error() { return CodecError::parameter(std::nullopt, "invalid indexed palette"); }

}  // namespace

// The array repeats the enumerator order of `CodecColorType`, so the two must change together. An
// out-of-range value gives "?" here, where `facts` would fail.
std::string_view color_type_name(CodecColorType type) {
  static constexpr std::string_view names[] = {"L8",    "La8",    "Rgb8",    "Rgba8", "Cmyk8", "L16", "La16",
                                               "Rgb16", "Rgba16", "Rgb32F", "Rgba32F", "L32F", "L32I"};
  const auto i = static_cast<std::size_t>(type);
  return i < std::size(names) ? names[i] : "?";
}

std::string_view layout_name(PixelLayout layout) {
  const auto i = static_cast<std::size_t>(layout);
  return i < std::size(LAYOUTS) ? LAYOUTS[i].name : "?";
}

CodecColorType layout_color_type(PixelLayout layout) { return facts(layout).color_type; }

std::size_t layout_bytes_per_pixel(PixelLayout layout) { return facts(layout).bytes_per_pixel; }

std::optional<std::uint64_t> raster_byte_length(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
  // `L1` is handled apart because its table entry of 0 bytes per pixel would turn the product
  // below into 0. A width of 9 takes (9 + 7) / 8 = 2 bytes a row, so 9 x 3 pixels take 6 bytes.
  if (layout == PixelLayout::L1) {
    // (width + 7) / 8 is computed in 64 bits: width + 7 does not fit 32 bits near the top.
    const std::uint64_t row = (std::uint64_t{width} + 7) / 8;
    return support::checked_mul<std::uint64_t>(row, height);
  }
  const auto pixels = support::checked_mul<std::uint64_t>(width, height);
  if (!pixels) return std::nullopt;
  // Two 32-bit factors fit 64 bits, so this is the product that can overflow: 2^31 x 2^31 pixels
  // of `Rgba16` are 2^62 * 8 = 2^65 bytes, which gives none.
  return support::checked_mul<std::uint64_t>(*pixels, facts(layout).bytes_per_pixel);
}

// ---------------------------------------------------------------- palette

std::expected<std::size_t, CodecError> check_palette_shape(std::size_t rgb_length, std::size_t alpha_length) {
  // The largest length accepted is 768 (256 entries): 769 and 770 pass the upper bound but are not
  // multiples of 3. Alpha may be shorter than the entry count, so 6 colour bytes allow 0 to 2
  // alpha bytes.
  if (rgb_length < 1 || rgb_length > 770 || rgb_length % 3 != 0 || alpha_length > rgb_length / 3) {
    return std::unexpected(palette_error());
  }
  return rgb_length / 3;
}

std::expected<IndexedPalette, CodecError> IndexedPalette::create(std::vector<std::uint8_t> rgb,
                                                                 std::vector<std::uint8_t> alpha) {
  // On failure the vectors taken over are released with this frame.
  if (auto shape = check_palette_shape(rgb.size(), alpha.size()); !shape) return std::unexpected(shape.error());
  return IndexedPalette{std::move(rgb), std::move(alpha)};
}

// ---------------------------------------------------------------- outcome

DecodeOutcome DecodeOutcome::decoded(DecodedImage image, ImageFormat format,
                                     std::vector<CodecDiagnostic> diagnostics) {
  // The 0 fills the untracked length. `consumed()` returns it without failing, so a caller has to
  // look at `kind()` to tell it from a counted length.
  return DecodeOutcome(Kind::Decoded, Success{0, std::move(image), std::move(diagnostics), format});
}

DecodeOutcome DecodeOutcome::decoded_consumed(DecodedImage image, std::uint64_t consumed, ImageFormat format,
                                              std::vector<CodecDiagnostic> diagnostics) {
  return DecodeOutcome(Kind::DecodedConsumed, Success{consumed, std::move(image), std::move(diagnostics), format});
}

DecodeOutcome DecodeOutcome::failed(CodecError error) { return DecodeOutcome(Kind::Failed, std::move(error)); }

const DecodeOutcome::Success& DecodeOutcome::success() const {
  const Success* s = std::get_if<Success>(&value_);
  invariant(s != nullptr, "decode outcome holds no image");
  return *s;
}

std::uint64_t DecodeOutcome::consumed() const { return success().consumed; }
const DecodedImage& DecodeOutcome::image() const { return success().image; }
// Repeats the lookup of `success()`, which returns a const reference, because this overload hands
// out an image the caller may change.
DecodedImage& DecodeOutcome::image() {
  Success* s = std::get_if<Success>(&value_);
  invariant(s != nullptr, "decode outcome holds no image");
  return s->image;
}
const std::vector<CodecDiagnostic>& DecodeOutcome::diagnostics() const { return success().diagnostics; }
ImageFormat DecodeOutcome::format() const { return success().format; }

const CodecError& DecodeOutcome::error() const {
  const CodecError* e = std::get_if<CodecError>(&value_);
  invariant(e != nullptr, "decode outcome holds no error");
  return *e;
}

// ---------------------------------------------------------------- rasters

DecodedImage DecodedImage::owned_copy() const {
  // `borrowed` and `pixel_owner` stay unset, so the copy reports itself as owned and reads the
  // bytes assigned here. A field added to `DecodedImage` must be added to this list too, or copies
  // lose it.
  DecodedImage copy;
  copy.pixels.assign(pixel_bytes().begin(), pixel_bytes().end());
  copy.unrecognised_segments = unrecognised_segments;
  copy.kept_segments = kept_segments;
  copy.palette = palette;
  copy.metadata = metadata;
  copy.byte_order = byte_order;
  copy.transparency = transparency;
  copy.width = width;
  copy.height = height;
  copy.hotspot = hotspot;
  copy.color_type = color_type;
  copy.layout = layout;
  return copy;
}

// Pixels compare by content, so a borrowed raster equals an owned one with the same bytes; the
// owner itself is not compared. The four-iterator `std::equal` also gives false when the lengths
// differ.
bool operator==(const DecodedImage& a, const DecodedImage& b) {
  const auto pa = a.pixel_bytes();
  const auto pb = b.pixel_bytes();
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end()) &&
         a.unrecognised_segments == b.unrecognised_segments && a.kept_segments == b.kept_segments &&
         a.palette == b.palette && a.metadata == b.metadata && a.byte_order == b.byte_order &&
         a.transparency == b.transparency && a.width == b.width && a.height == b.height && a.hotspot == b.hotspot &&
         a.color_type == b.color_type && a.layout == b.layout;
}

// ---------------------------------------------------------------- validation

std::expected<void, CodecError> validate_decoded_raster(const DecodedImage& image) {
  const auto expected = raster_byte_length(image.layout, image.width, image.height);
  if (!expected) return std::unexpected(CodecError::dimensions(std::nullopt, "decoded pixel byte length overflows"));
  const std::span<const std::uint8_t> pixels = image.pixel_bytes();
  // Zero dimensions need their own test: a 0 x 5 raster without pixel bytes has an expected length
  // of 0, so the lengths alone would agree.
  if (image.width == 0 || image.height == 0 || pixels.size() != *expected) {
    return std::unexpected(
        CodecError::dimensions(std::nullopt, "decoded dimensions and pixel byte length do not agree"));
  }
  if (image.color_type != layout_color_type(image.layout)) {
    return std::unexpected(CodecError::parameter(std::nullopt, "decoded color type does not match its byte mode"));
  }
  if (image.palette) {
    if (image.layout != PixelLayout::P8) {
      return std::unexpected(CodecError::parameter(std::nullopt, "only indexed images may carry a palette"));
    }
    // The palette's vectors are public and may have been filled without `create`, so the shape is
    // checked again before its entry count serves as a bound.
    const auto entries = check_palette_shape(image.palette->rgb.size(), image.palette->alpha.size());
    if (!entries) return std::unexpected(entries.error());
    // A `P8` pixel is one byte, so the pixel bytes are the indices themselves. With 6 colour bytes
    // there are 2 entries: 0 and 1 pass, 2 is refused.
    for (const std::uint8_t index : pixels) {
      if (index >= *entries) {
        return std::unexpected(
            CodecError::parameter(std::nullopt, "palette index is outside the retained palette"));
      }
    }
  }
  return {};
}

}  // namespace mavrel::codecs
