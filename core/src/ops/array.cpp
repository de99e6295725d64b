#include "ops/array.hpp"

#include <array>
#include <cstring>
#include <new>
#include <optional>

#include "compute/materialized.hpp"
#include "compute/telemetry.hpp"
#include "image/mode.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::ops::array {
namespace {

using image::CoreImage;
using raster::DynamicTag;

struct RawMode {
  std::string_view name;
  std::uint8_t bytes_per_pixel;  // 0 for the bilevel mode "1"
  DynamicTag tag;
  bool indexed;
  bool keeps_name;
  bool big_endian;  // 16-bit samples stored most significant byte first
};

constexpr RawMode RAW_MODES[] = {
    {"1", 0, DynamicTag::ImageLuma8, false, true, false},
    {"L", 1, DynamicTag::ImageLuma8, false, false, false},
    {"P", 1, DynamicTag::ImageLuma8, true, false, false},
    {"LA", 2, DynamicTag::ImageLumaA8, false, false, false},
    {"La", 2, DynamicTag::ImageLumaA8, false, true, false},
    {"PA", 2, DynamicTag::ImageLumaA8, false, true, false},
    {"RGB", 3, DynamicTag::ImageRgb8, false, false, false},
    {"LAB", 3, DynamicTag::ImageRgb8, false, true, false},
    {"HSV", 3, DynamicTag::ImageRgb8, false, true, false},
    {"YCbCr", 3, DynamicTag::ImageRgb8, false, true, false},
    {"RGBA", 4, DynamicTag::ImageRgba8, false, false, false},
    {"RGBa", 4, DynamicTag::ImageRgba8, false, true, false},
    {"RGBX", 4, DynamicTag::ImageRgba8, false, true, false},
    {"CMYK", 4, DynamicTag::ImageRgba8, false, true, false},
    {"I", 4, DynamicTag::ImageRgba8, false, true, false},
    {"F", 4, DynamicTag::ImageRgba8, false, true, false},
    {"I;16", 2, DynamicTag::ImageLuma16, false, true, false},
    {"I;16L", 2, DynamicTag::ImageLuma16, false, true, false},
    {"I;16N", 2, DynamicTag::ImageLuma16, false, true, false},
    {"I;16B", 2, DynamicTag::ImageLuma16, false, true, true},
};

const RawMode* find_mode(std::string_view mode) {
  for (const RawMode& m : RAW_MODES) {
    if (m.name == mode) return &m;
  }
  return nullptr;
}

// Each byte value as the eight grey samples of its bits, most significant
// bit first: a set bit 255, a clear bit 0.
const std::array<std::array<std::uint8_t, 8>, 256>& bilevel_table() {
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      for (unsigned bit = 0; bit < 8; ++bit) t[v][bit] = (v & (0x80u >> bit)) ? 255 : 0;
    }
    return t;
  }();
  return table;
}

CoreImage empty_indexed(raster::L8Buffer indices) {
  CoreImage::Indexed ix;
  ix.indices = std::move(indices);
  ix.cache = compute::new_materialized_cache();
  return CoreImage(std::move(ix));
}

CoreImage native(const RawMode& m, raster::DynamicImage pixels) {
  CoreImage::Native n;
  if (m.keeps_name) n.mode = std::string(m.name);
  n.layout = image::layout_of(pixels.tag());
  n.pixels = std::make_shared<const raster::DynamicImage>(std::move(pixels));
  return CoreImage(std::move(n));
}

CoreError buffer_error() { return CoreError::ValueError("frombytes: buffer error"); }

template <class Buffer>
CoreResult<raster::DynamicImage> adopt(std::uint32_t width, std::uint32_t height,
                                       raster::Samples<typename Buffer::Sample>&& samples) {
  auto buffer = Buffer::from_raw(width, height, std::move(samples));
  if (!buffer) return std::unexpected(buffer_error());
  return raster::DynamicImage(std::move(*buffer));
}

// Builds the image from exactly the needed bytes: `bytes` views them, and
// `owned`, when given, holds them and may become the sample storage.
CoreResult<CoreImage> build(const RawMode& m, std::uint32_t width, std::uint32_t height,
                            std::span<const std::uint8_t> bytes, raster::Samples<std::uint8_t>* owned) {
  const std::size_t pixels = std::size_t{width} * height;
  if (m.bytes_per_pixel == 0) {
    // Bilevel rows of (width + 7) / 8 bytes expanded to one byte a pixel.
    raster::Samples<std::uint8_t> samples = raster::zeroed_samples<std::uint8_t>(pixels);
    compute::record_host_buffer(samples.size());
    const auto& table = bilevel_table();
    const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* src = bytes.data() + y * row_bytes;
      std::uint8_t* dst = samples.data() + y * width;
      const std::size_t full = width / 8;
      for (std::size_t i = 0; i < full; ++i) std::memcpy(dst + 8 * i, table[src[i]].data(), 8);
      if (const std::size_t rest = width % 8; rest != 0) std::memcpy(dst + 8 * full, table[src[full]].data(), rest);
    }
    auto img = adopt<raster::L8Buffer>(width, height, std::move(samples));
    if (!img) return std::unexpected(std::move(img.error()));
    return native(m, std::move(*img));
  }
  if (m.tag == DynamicTag::ImageLuma16) {
    raster::Samples<std::uint16_t> samples = raster::zeroed_samples<std::uint16_t>(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t a = bytes[2 * i];
      const std::uint8_t b = bytes[2 * i + 1];
      samples[i] = m.big_endian ? static_cast<std::uint16_t>((a << 8) | b) : static_cast<std::uint16_t>((b << 8) | a);
    }
    auto img = adopt<raster::L16Buffer>(width, height, std::move(samples));
    if (!img) return std::unexpected(std::move(img.error()));
    return native(m, std::move(*img));
  }

  raster::Samples<std::uint8_t> samples = owned ? std::move(*owned) : raster::copy_samples<std::uint8_t>(bytes);
  if (m.indexed) {
    auto indices = raster::L8Buffer::from_raw(width, height, std::move(samples));
    if (!indices) return std::unexpected(buffer_error());
    return empty_indexed(std::move(*indices));
  }
  CoreResult<raster::DynamicImage> img = std::unexpected(buffer_error());
  switch (m.tag) {
    case DynamicTag::ImageLuma8: img = adopt<raster::L8Buffer>(width, height, std::move(samples)); break;
    case DynamicTag::ImageLumaA8: img = adopt<raster::La8Buffer>(width, height, std::move(samples)); break;
    case DynamicTag::ImageRgb8: img = adopt<raster::Rgb8Buffer>(width, height, std::move(samples)); break;
    case DynamicTag::ImageRgba8: img = adopt<raster::Rgba8Buffer>(width, height, std::move(samples)); break;
    default: break;
  }
  if (!img) return std::unexpected(std::move(img.error()));
  return native(m, std::move(*img));
}

// Steps 1 to 5 of both forms: the mode, the empty image, the byte count, the
// data length and the dimension checks. Gives the image itself for an empty
// size, else the needed byte count.
struct Checked {
  const RawMode* mode = nullptr;
  std::optional<CoreImage> empty;
  std::size_t needed = 0;
};

CoreResult<Checked> check(std::string_view mode, std::uint32_t width, std::uint32_t height, std::size_t available) {
  Checked c;
  c.mode = find_mode(mode);
  if (!c.mode) return std::unexpected(CoreError::ValueError("unrecognized image mode"));
  if (width == 0 || height == 0) {
    if (c.mode->indexed) {
      c.empty.emplace(empty_indexed(raster::L8Buffer::zeroed(width, height)));
    } else if (c.mode->tag == DynamicTag::ImageLuma16) {
      c.empty.emplace(native(*c.mode, raster::DynamicImage(raster::L16Buffer::zeroed(width, height))));
    } else {
      auto blank = CoreImage::create(mode, width, height, 0);
      if (!blank) return std::unexpected(std::move(blank.error()));
      c.empty.emplace(std::move(*blank));
    }
    return c;
  }
  std::uint64_t needed = 0;
  if (c.mode->bytes_per_pixel == 0) {
    needed = std::uint64_t{height} * ((std::uint64_t{width} + 7) / 8);
  } else {
    const auto n = support::checked_mul<std::uint64_t>(std::uint64_t{width} * height, c.mode->bytes_per_pixel);
    if (!n) return std::unexpected(CoreError::DimensionError("image buffer size overflow"));
    needed = *n;
  }
  if (available < needed) return std::unexpected(CoreError::ValueError("not enough image data"));
  const std::uint8_t channels = c.mode->bytes_per_pixel == 0 ? 1 : c.mode->bytes_per_pixel;
  if (auto dims = raster::CheckedDims::create(width, height, channels); !dims) {
    return std::unexpected(std::move(dims.error()));
  }
  c.needed = static_cast<std::size_t>(needed);
  return c;
}

}  // namespace

CoreResult<CoreImage> from_raw_bytes(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> data) {
  try {
    auto c = check(mode, width, height, data.size());
    if (!c) return std::unexpected(std::move(c.error()));
    if (c->empty) return std::move(*c->empty);
    return build(*c->mode, width, height, data.first(c->needed), nullptr);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<CoreImage> from_raw_bytes(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                     raster::Samples<std::uint8_t>&& data) {
  raster::Samples<std::uint8_t> owned = std::move(data);  // released on every path
  try {
    auto c = check(mode, width, height, owned.size());
    if (!c) return std::unexpected(std::move(c.error()));
    if (c->empty) return std::move(*c->empty);
    if (owned.size() != c->needed) {
      owned = raster::copy_samples<std::uint8_t>(std::span<const std::uint8_t>(owned).first(c->needed));
    }
    const std::span<const std::uint8_t> view(owned);
    return build(*c->mode, width, height, view, &owned);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::ops::array
