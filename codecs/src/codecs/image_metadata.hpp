#pragma once
// Descriptive metadata of one image: what a file says about its pixels beyond
// the raster itself. The header record of an opened image and the decoded
// raster carry the same description; inspection leaves every item absent and
// each decoder fills the items its format knows.
//
// Shape of the record: eleven optional lists, one optional pair of byte vectors
// (the ICC profile) and a handful of optional scalars. Every item owns its
// bytes; copying the record copies every vector.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mavrel::codecs {

// Byte order of a file that has one (TIFF: "II" little-endian, "MM" big-endian).
enum class ByteOrder : std::uint8_t { LittleEndian = 0, BigEndian = 1 };

// How an image declares transparency.
enum class AlphaKind : std::uint8_t {
  Unassociated = 0,  // a straight alpha channel, or per-entry alpha in a palette
  Associated = 1,    // premultiplied alpha
  IndexKey = 2,      // one palette entry marked fully transparent
};

constexpr std::string_view byte_order_name(ByteOrder order) {
  return order == ByteOrder::LittleEndian ? "LittleEndian" : "BigEndian";
}

constexpr std::string_view alpha_kind_name(AlphaKind kind) {
  switch (kind) {
    case AlphaKind::Unassociated: return "Unassociated";
    case AlphaKind::Associated: return "Associated";
    case AlphaKind::IndexKey: return "IndexKey";
  }
  return "?";
}

// An embedded ICC profile as stored: its name and its payload. For PNG the
// payload is everything after the name's NUL (compression method byte and the
// still compressed profile).
struct IccProfile {
  std::vector<std::uint8_t> name;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const IccProfile&, const IccProfile&) = default;
};

// The colour description of an image; values as the file stores them.
struct ColorMetadata {
  std::optional<IccProfile> icc_profile;
  // Gamma x 100,000.
  std::optional<std::uint32_t> gamma;
  // White x, white y, red x, red y, green x, green y, blue x, blue y; each x 100,000.
  std::optional<std::array<std::uint32_t, 8>> chromaticities;
  // sRGB rendering intent, 0 to 3.
  std::optional<std::uint8_t> srgb_intent;
  friend bool operator==(const ColorMetadata&, const ColorMetadata&) = default;
};

// Display time of one animation frame: numerator / denominator seconds.
struct FrameDelay {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const FrameDelay&, const FrameDelay&) = default;
};

// Physical pixel density: pixels per unit along x and y; unit 0 unknown, 1 metre, 2 inch.
struct Resolution {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t unit = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// A colour given as three samples at the file's sample depth.
struct SampleTriple {
  std::uint32_t red = 0;
  std::uint32_t green = 0;
  std::uint32_t blue = 0;
  friend bool operator==(const SampleTriple&, const SampleTriple&) = default;
};

// A text item: keyword and text bytes as stored.
struct TextEntry {
  std::vector<std::uint8_t> keyword;
  std::vector<std::uint8_t> text;
  // 0 plain, 1 compressed, 2 international.
  std::uint32_t kind = 0;
  friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

// An opaque metadata block (EXIF, XMP) with the input offset it was found at.
struct DataBlock {
  std::vector<std::uint8_t> payload;
  std::uint64_t offset = 0;
  // 0 EXIF, 1 XMP.
  std::uint8_t kind = 0;
  friend bool operator==(const DataBlock&, const DataBlock&) = default;
};

// Placement of one animation frame on the canvas.
struct FrameRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t disposal = 0;
  std::uint32_t blend = 0;
  friend bool operator==(const FrameRegion&, const FrameRegion&) = default;
};

// A tagged field kept with its raw value bytes (TIFF or EXIF style).
struct TaggedValue {
  std::vector<std::uint8_t> value;
  std::uint32_t tag = 0;
  std::uint16_t field_type = 0;
  friend bool operator==(const TaggedValue&, const TaggedValue&) = default;
};

// One colour of a suggested palette, with how often it occurs.
struct SuggestedColor {
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  std::uint16_t alpha = 0;
  std::uint64_t frequency = 0;
  friend bool operator==(const SuggestedColor&, const SuggestedColor&) = default;
};

struct SuggestedPalette {
  std::vector<SuggestedColor> entries;
  // The page or frame the palette belongs to.
  std::uint32_t page = 0;
  std::uint8_t sample_depth = 0;
  friend bool operator==(const SuggestedPalette&, const SuggestedPalette&) = default;
};

struct Rgba8Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Rgba8Color&, const Rgba8Color&) = default;
};

struct ImageMetadata {
  std::optional<std::vector<FrameDelay>> frame_delays;
  std::optional<std::vector<Resolution>> resolutions;
  std::optional<std::vector<SampleTriple>> background_colors;
  std::optional<std::vector<SampleTriple>> transparent_colors;
  std::optional<std::vector<TextEntry>> texts;
  std::optional<std::vector<DataBlock>> data_blocks;
  std::optional<std::vector<FrameRegion>> frame_regions;
  std::optional<std::vector<TaggedValue>> tagged_values;
  std::optional<std::vector<SuggestedPalette>> suggested_palettes;
  // One frequency per palette entry.
  std::optional<std::vector<std::uint32_t>> histogram;
  std::optional<std::vector<Rgba8Color>> frame_background_colors;

  // The ICC profile (the record's pair of byte vectors) and the colour scalars.
  ColorMetadata color;
  // Number of times an animation plays; 0 means forever.
  std::optional<std::uint32_t> loop_count;

  friend bool operator==(const ImageMetadata&, const ImageMetadata&) = default;
};

}  // namespace mavrel::codecs
