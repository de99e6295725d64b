// The GIF probe.
#include "codecs/gif/inspect.hpp"

#include <algorithm>

#include "codecs/gif/frame.hpp"
#include "codecs/inspect.hpp"

namespace mavrel::codecs::gif {

namespace {

// Steps through the stream by introducer byte, using the screen descriptor and its optional table
// as fallbacks for the frames. Transparency from a graphic control waits in local variables until
// the next image descriptor uses and resets it. The first image descriptor settles size, layout,
// palette and depth; later ones just widen the canvas and raise the count. Whether the walk ends
// at the trailer or runs out of data decides if the record is complete.
constexpr const char* NO_FRAME = "GIF contains no image frame";

struct FirstFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::L8;
  std::optional<IndexedPalette> palette;
  // Empty unless the frame has its own colour table; the record then takes the default depth.
  std::optional<std::uint8_t> bit_depth;
};

}  // namespace

CodecResult<std::optional<std::vector<std::uint8_t>>> read_gif_color_table(GifCursor& cursor, std::uint8_t packed) {
  if (!(packed & 0x80)) return std::optional<std::vector<std::uint8_t>>{};
  auto table = cursor.read_slice(color_table_bytes(packed));
  if (!table) return std::unexpected(std::move(table).error());
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(table->begin(), table->end()));
}

IndexedPalette gif_palette_with_transparency(std::vector<std::uint8_t> table, bool has_transparency,
                                             std::uint8_t transparent_index) {
  IndexedPalette palette;
  const std::size_t entries = table.size() / 3;
  palette.rgb = std::move(table);
  // An index past the table leaves alpha empty: 12 bytes make 4 entries, so index 3 gives 255,
  // 255, 255, 0 while index 4 gives no alpha.
  if (has_transparency && transparent_index < entries) {
    palette.alpha.assign(entries, 255);
    palette.alpha[transparent_index] = 0;
  }
  return palette;
}

CodecResult<CoreImageInfo> inspect_gif(std::span<const std::uint8_t> data) {
  GifCursor cursor{data, 6};
  auto screen_width = cursor.read_u16();
  if (!screen_width) return std::unexpected(std::move(screen_width).error());
  auto screen_height = cursor.read_u16();
  if (!screen_height) return std::unexpected(std::move(screen_height).error());
  auto packed = cursor.read_u8();
  if (!packed) return std::unexpected(std::move(packed).error());
  MAVREL_CODEC_TRY(cursor.skip(2));  // background index, pixel aspect ratio
  auto global_table = read_gif_color_table(cursor, *packed);
  if (!global_table) return std::unexpected(std::move(global_table).error());
  // The low three bits hold the depth less one, so 1 means 2 bits; without a global table 8 is
  // assumed.
  const std::uint8_t default_depth = *global_table ? static_cast<std::uint8_t>((*packed & 7) + 1) : 8;

  if (cursor.remaining() == 0) return std::unexpected(CodecFault::need_more(cursor.position + 1, NO_FRAME));

  std::uint64_t canvas_width = *screen_width;
  std::uint64_t canvas_height = *screen_height;
  std::uint32_t frames = 0;
  std::optional<FirstFrame> first;
  bool has_transparency = false;
  std::uint8_t transparent_index = 0;
  // Set by a graphic control with trailing data: unknown bytes are then passed over one at a time
  // until the next image, instead of failing the probe.
  bool stray_allowed = false;
  bool trailer = false;

  while (cursor.remaining() > 0) {
    const std::uint8_t introducer = data[static_cast<std::size_t>(cursor.position++)];
    if (introducer == 0x21) {
      auto label = cursor.read_u8();
      if (!label) return std::unexpected(std::move(label).error());
      if (*label == 0xF9) {
        auto control = read_gif_graphic_control(cursor);
        if (!control) return std::unexpected(std::move(control).error());
        has_transparency = control->has_transparency;
        transparent_index = control->transparent_index;
        if (control->trailing_data) stray_allowed = true;
      } else {
        MAVREL_CODEC_TRY(skip_gif_sub_blocks(cursor));
      }
    } else if (introducer == 0x2C) {
      std::uint16_t fields[4];
      for (std::uint16_t& field : fields) {
        auto value = cursor.read_u16();
        if (!value) return std::unexpected(std::move(value).error());
        field = *value;
      }
      const auto [left, top, width, height] = fields;
      auto image_packed = cursor.read_u8();
      if (!image_packed) return std::unexpected(std::move(image_packed).error());
      auto local_table = read_gif_color_table(cursor, *image_packed);
      if (!local_table) return std::unexpected(std::move(local_table).error());
      if (!first) {
        // The first frame is reported as the decoder hands it out: at its
        // own size, grey where the decoder gives grey.
        MAVREL_CODEC_TRY(check_gif_frame_size(width, height));
        FirstFrame f;
        f.width = width;
        f.height = height;
        const std::optional<std::vector<std::uint8_t>>& table = *local_table ? *local_table : *global_table;
        // A frame without any table is grey even with transparency set. An identity ramp is grey
        // only without transparency, because L8 has nowhere to carry a transparent index. A frame
        // that is not grey therefore has a table, which the palette call below relies on.
        const bool grey = !table || (!has_transparency && is_identity_grey_ramp(*table));
        f.layout = grey ? PixelLayout::L8 : PixelLayout::P8;
        if (*local_table) f.bit_depth = static_cast<std::uint8_t>((*image_packed & 7) + 1);
        if (!grey) f.palette = gif_palette_with_transparency(*table, has_transparency, transparent_index);
        first = std::move(f);
      }
      // Summed in 64 bits since both fields may reach 65535. A frame at left 90 and width 20 on a
      // screen 100 wide stretches the canvas to 110; this serves the limit and does not reach the
      // record.
      canvas_width = std::max<std::uint64_t>(canvas_width, std::uint64_t{left} + width);
      canvas_height = std::max<std::uint64_t>(canvas_height, std::uint64_t{top} + height);
      if (exceeds_decompression_bomb_limit(canvas_width, canvas_height))
        return std::unexpected(CodecFault::dimensions(GIF_BOMB_MESSAGE));
      if (cursor.remaining() == 0) return std::unexpected(CodecFault::need_more(cursor.position + 1, TRUNCATED_FIELD));
      ++cursor.position;  // LZW minimum code size
      // Counted before the image data is walked, so a second frame cut short still makes the file
      // animated.
      ++frames;
      // A graphic control governs one image, so its settings must not leak into the next.
      has_transparency = false;
      transparent_index = 0;
      stray_allowed = false;
      // Image data cut short ends the walk as if the input had ended.
      if (!skip_gif_sub_blocks(cursor)) break;
    } else if (introducer == 0x3B) {
      trailer = true;
      break;
    } else if (!stray_allowed) {
      return std::unexpected(CodecFault::malformed("unknown GIF block marker"));
    }
  }
  if (!first) {
    // More input cannot help once the trailer has been seen, so this is malformed rather than a
    // request for data.
    if (trailer) return std::unexpected(CodecFault::malformed(NO_FRAME));
    return std::unexpected(CodecFault::need_more(cursor.position + 1, NO_FRAME));
  }

  CoreImageInfo record = probe_record(ImageFormat::Gif);
  record.width = first->width;
  record.height = first->height;
  record.layout = first->layout;
  record.bit_depth = first->bit_depth.value_or(default_depth);
  if (first->palette) {
    const auto& alpha = first->palette->alpha;
    // Must run before the palette is moved out below, as alpha refers into it. Empty alpha matches
    // nothing.
    if (std::any_of(alpha.begin(), alpha.end(), [](std::uint8_t a) { return a != 255; }))
      record.transparency = AlphaKind::IndexKey;
    record.palette = std::move(first->palette);
  }
  // Before the trailer the count is just a lower bound, so it is withheld, though two frames
  // already prove animation.
  record.frame_count = trailer ? std::optional<std::uint32_t>(frames) : std::nullopt;
  record.complete = trailer;
  record.animated = frames >= 2;
  return record;
}

}  // namespace mavrel::codecs::gif
