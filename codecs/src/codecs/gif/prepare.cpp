// Frame preparation and differencing for the GIF writer.
#include "codecs/gif/prepare.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "codecs/gif/colors.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::gif {

namespace {

// The frame as written: a rendered frame takes the canvas rectangle and
// loses the metadata a canvas-sized image cannot carry.
SequenceFrame copy_for_writing(const SequenceFrame& frame, const ImageSequence& sequence) {
  SequenceFrame copy = frame.clone();
  if (frame.rendered) {
    copy.x = 0;
    copy.y = 0;
    copy.width = sequence.canvas_width;
    copy.height = sequence.canvas_height;
    copy.disposal = FrameDisposal::Unspecified;
    copy.raw_disposal = 0;
    copy.blend = 0;
    copy.interlaced = false;
    copy.rendered = false;
  }
  return copy;
}

CodecResult<std::uint8_t> disposal_of(const SequenceFrame& frame, std::optional<std::uint8_t> override_disposal) {
  // An override wins outright, and the frame's own disposal is then not evaluated.
  if (override_disposal) return *override_disposal;
  const std::uint8_t value = disposal_value(frame.disposal, frame.raw_disposal);
  if (value >= 8) return std::unexpected(CodecFault::parameter("GIF disposal value exceeds its three-bit field"));
  return value;
}

// The coordinates mean something only when `any` is set. As the edges are inclusive, a width is
// right - left + 1.
struct Box {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;  // inclusive
  bool any = false;
};

// The smallest rectangle holding every pixel whose 4 bytes differ.
Box changed_box(std::span<const std::uint8_t> now, std::span<const std::uint8_t> before, std::uint32_t width,
                std::uint32_t height) {
  Box box;
  const std::size_t row = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* a = now.data() + y * row;
    const std::uint8_t* b = before.data() + y * row;
    // Besides saving work, skipping equal rows guarantees a differing pixel in the rows that
    // remain. The two scans below rely on that to stop, as they have no bounds test.
    if (std::memcmp(a, b, row) == 0) continue;
    std::uint32_t first = 0;
    while (std::memcmp(a + 4 * first, b + 4 * first, 4) == 0) ++first;
    std::uint32_t last = width - 1;
    while (std::memcmp(a + 4 * last, b + 4 * last, 4) == 0) --last;
    if (!box.any) {
      box = Box{first, y, last, y, true};
    } else {
      // Rows are visited downwards, so `top` stays at the first changed row and `bottom` is simply
      // the current one.
      box.left = std::min(box.left, first);
      box.right = std::max(box.right, last);
      box.bottom = y;
    }
  }
  return box;
}

}  // namespace

// Brings both fractions to a common denominator and reports overflow as a fault. For 1/100 + 1/50
// the common factor is 50, giving denominator 100, left 1, right 2 and the result 3/100.
CodecResult<FrameDuration> add_durations(FrameDuration a, FrameDuration c) {
  if (a.denominator == 0 || c.denominator == 0)
    return std::unexpected(CodecFault::parameter("GIF frame duration denominator must be non-zero"));
  const std::uint64_t g = std::gcd(a.denominator, c.denominator);
  // Dividing by g before multiplying keeps the products small, so fewer sums are refused as
  // overflowing.
  const auto denominator = support::checked_mul(a.denominator, c.denominator / g);
  const auto left = support::checked_mul(a.numerator, c.denominator / g);
  const auto right = support::checked_mul(c.numerator, a.denominator / g);
  if (!denominator || !left || !right) return std::unexpected(CodecFault::parameter("GIF frame duration overflows"));
  const auto numerator = support::checked_add(*left, *right);
  if (!numerator) return std::unexpected(CodecFault::parameter("GIF frame duration overflows"));
  return FrameDuration{*numerator, *denominator};
}

// Writes straight into the canvas without clipping, so the image placed at (x, y) must lie inside
// it and `pixels` must hold height full rows of the layout. An unsupported layout is refused
// before a pixel is written.
CodecResult<void> composite_frame_onto_canvas(std::span<std::uint8_t> canvas, std::uint32_t canvas_width,
                                              const DecodedImage& image, std::uint32_t x, std::uint32_t y,
                                              bool skip_transparent) {
  const std::size_t w = image.width;
  const std::uint8_t* src = image.pixels.data();
  // Byte offset of the image's row on the canvas: with a canvas 100 wide, x = 5, y = 2 and row 1,
  // it is (3 * 100 + 5) * 4 = 1220.
  const auto row_of = [&](std::size_t row) { return canvas.data() + ((y + row) * std::size_t{canvas_width} + x) * 4; };
  switch (image.layout) {
    case PixelLayout::P8: {
      // Without a palette both tables are empty, and the range checks below then turn every index
      // into opaque black.
      const std::vector<std::uint8_t> empty;
      const auto& rgb = image.palette ? image.palette->rgb : empty;
      const auto& alpha = image.palette ? image.palette->alpha : empty;
      for (std::size_t r = 0; r < image.height; ++r) {
        std::uint8_t* dst = row_of(r);
        for (std::size_t i = 0; i < w; ++i, dst += 4) {
          const std::uint8_t index = src[r * w + i];
          // The alpha list may be shorter than the colour table; indices past its end are opaque.
          const std::uint8_t a = index < alpha.size() ? alpha[index] : 255;
          // Leaves the canvas pixel underneath as it was, which is how a transparent GIF pixel
          // shows the earlier picture.
          if (skip_transparent && a == 0) continue;
          const std::size_t at = std::size_t{index} * 3;
          dst[0] = at < rgb.size() ? rgb[at] : 0;
          dst[1] = at + 1 < rgb.size() ? rgb[at + 1] : 0;
          dst[2] = at + 2 < rgb.size() ? rgb[at + 2] : 0;
          dst[3] = a;
        }
      }
      return {};
    }
    case PixelLayout::L8:
      for (std::size_t r = 0; r < image.height; ++r) {
        std::uint8_t* dst = row_of(r);
        for (std::size_t i = 0; i < w; ++i, dst += 4) {
          dst[0] = dst[1] = dst[2] = src[r * w + i];
          dst[3] = 255;
        }
      }
      return {};
    case PixelLayout::Rgb8:
      for (std::size_t r = 0; r < image.height; ++r) {
        std::uint8_t* dst = row_of(r);
        const std::uint8_t* s = src + r * w * 3;
        for (std::size_t i = 0; i < w; ++i, dst += 4, s += 3) {
          dst[0] = s[0];
          dst[1] = s[1];
          dst[2] = s[2];
          dst[3] = 255;
        }
      }
      return {};
    case PixelLayout::Rgba8:
      for (std::size_t r = 0; r < image.height; ++r) std::memcpy(row_of(r), src + r * w * 4, w * 4);
      return {};
    default: return std::unexpected(CodecFault::unsupported("GIF cannot composite this image mode"));
  }
}

// Edits `current` in place. Indices cannot be compared directly because each frame may have its
// own table, so both sides are first resolved to colours.
void mark_unchanged_pixels_transparent(const WrittenColors& previous, std::span<std::uint8_t> current,
                                       std::span<const std::uint8_t> current_table, std::uint8_t transparent_index) {
  // The colour an index stands for, alpha included.
  const auto colour = [](std::span<const std::uint8_t> table, std::optional<std::uint8_t> transparent,
                         std::uint8_t index) {
    const std::size_t at = std::size_t{index} * 3;
    std::uint32_t rgb = 0;
    // An index outside the table keeps rgb at 0 and so compares as black.
    if (at + 2 < table.size()) rgb = (std::uint32_t{table[at]} << 16) | (std::uint32_t{table[at + 1]} << 8) | table[at + 2];
    const std::uint32_t alpha = transparent && *transparent == index ? 0 : 255;
    return (alpha << 24) | rgb;
  };
  // Pixels are paired by offset alone, so both spans must describe the same rectangle; a surplus
  // tail in either is ignored.
  const std::size_t n = std::min(previous.indices.size(), current.size());
  for (std::size_t i = 0; i < n; ++i) {
    // After this test the current pixel has alpha 255. A previous pixel that was transparent has
    // alpha 0 and cannot match it, so a pixel that newly appears is kept.
    if (current[i] == transparent_index) continue;
    if (colour(previous.table, previous.transparent, previous.indices[i]) ==
        colour(current_table, transparent_index, current[i]))
      current[i] = transparent_index;
  }
}

// Each source frame goes through the same steps: undo the previous frame by its disposal, draw on
// the shared canvas, compare with the last picture kept, then merge or cut. The order matters,
// because `previous_render` must show the canvas before the disposal is applied.
CodecResult<std::vector<SequenceFrame>> prepare_gif_frames(const ImageSequence& sequence, std::size_t frames,
                                                           std::optional<std::uint8_t> override_disposal,
                                                           LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  std::vector<SequenceFrame> prepared;
  if (frames == 1) {
    // A single frame needs no comparison, so no canvas is allocated and the canvas limits below
    // are not applied to it.
    prepared.push_back(copy_for_writing(sequence.frames.front(), sequence));
    return prepared;
  }

  const std::uint64_t width = sequence.canvas_width, height = sequence.canvas_height;
  if (width * height >= (std::uint64_t{1} << 62))
    return std::unexpected(CodecFault::dimensions("GIF canvas byte size overflows"));
  // The format's limits and the pixel limit come before the canvas is allocated.
  if (width > 65535) return std::unexpected(CodecFault::dimensions("GIF width exceeds format limits"));
  if (height > 65535) return std::unexpected(CodecFault::dimensions("GIF height exceeds format limits"));
  // The limit is 2^28 pixels, so 16384 by 16384 just passes, and the canvas takes at most 2^30
  // bytes.
  if (width * height > GIF_CANVAS_PIXEL_LIMIT)
    return std::unexpected(CodecFault::dimensions("GIF canvas exceeds the pixel limit"));

  // Playback starts from transparent black, all four bytes zero.
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width * height * 4), 0);
  std::vector<std::uint8_t> previous_render;
  const SequenceFrame* previous_source = nullptr;

  for (std::size_t f = 0; f < frames; ++f) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const SequenceFrame& frame = sequence.frames[f];
    bool after_clear = false;
    // Disposal is deferred until the next frame is about to be drawn. A rendered source frame is
    // exempt: it already shows the complete picture.
    if (previous_source != nullptr && !previous_source->rendered) {
      auto value = disposal_of(*previous_source, override_disposal);
      if (!value) return std::unexpected(std::move(value).error());
      // Disposal 2 restores the frame's rectangle to the background, done here by zeroing it to
      // transparent black.
      if (*value == 2) {
        const DecodedImage& p = previous_source->image;
        for (std::size_t r = 0; r < p.height; ++r) {
          std::uint8_t* row = canvas.data() + ((previous_source->y + r) * width + previous_source->x) * 4;
          std::memset(row, 0, std::size_t{p.width} * 4);
        }
        // Stops the step below from adding a spare transparent entry to this frame's table.
        after_clear = true;
      }
    }
    // A rendered frame replaces the canvas from its origin, so its transparent pixels overwrite
    // too; other frames are drawn at their offset with transparent palette pixels left out.
    if (frame.rendered) {
      MAVREL_CODEC_TRY(composite_frame_onto_canvas(canvas, sequence.canvas_width, frame.image, 0, 0, false));
    } else {
      MAVREL_CODEC_TRY(composite_frame_onto_canvas(canvas, sequence.canvas_width, frame.image, frame.x, frame.y, true));
    }
    // Set even when the frame is dropped below, so that its disposal still takes effect before the
    // next one is drawn.
    previous_source = &frame;

    // An empty `previous_render` marks the first frame. Once it is filled, `prepared` has an entry
    // to receive the time: 1/10 s merged with 1/10 s becomes 2/10.
    if (!previous_render.empty() && canvas == previous_render) {
      auto merged = add_durations(prepared.back().duration, frame.duration);
      if (!merged) return std::unexpected(std::move(merged).error());
      prepared.back().duration = *merged;
      continue;
    }

    SequenceFrame copy = copy_for_writing(frame, sequence);
    // The first kept frame has no earlier picture to differ from, so it keeps its own image.
    if (!prepared.empty()) {
      // The equality test above has already failed, so at least one pixel differs and the box is
      // valid for the subtractions below.
      const Box box = changed_box(canvas, previous_render, sequence.canvas_width, sequence.canvas_height);
      DecodedImage whole;
      whole.width = sequence.canvas_width;
      whole.height = sequence.canvas_height;
      if (frame.image.layout == PixelLayout::Rgba8) {
        whole.layout = PixelLayout::Rgba8;
        whole.color_type = CodecColorType::Rgba8;
        whole.pixels = canvas;
      } else {
        whole.layout = PixelLayout::Rgb8;
        whole.color_type = CodecColorType::Rgb8;
        whole.pixels.resize(static_cast<std::size_t>(width * height * 3));
        for (std::size_t i = 0; i < width * height; ++i) std::memcpy(&whole.pixels[3 * i], &canvas[4 * i], 3);
      }
      auto colours = build_gif_frame_colors(whole, controller);
      if (!colours) return std::unexpected(std::move(colours).error());
      whole = {};
      // Adds a transparent index if the table has room: 200 colours fill 600 bytes, the new index
      // is 200 and the table grows to 603. With 256 entries no byte value is left for one.
      if (!colours->transparent_index && !after_clear && colours->table.size() / 3 < 256) {
        colours->transparent_index = static_cast<std::uint8_t>(colours->table.size() / 3);
        colours->table.insert(colours->table.end(), 3, 0);
      }
      const std::uint32_t bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
      DecodedImage cut;
      cut.width = bw;
      cut.height = bh;
      cut.layout = PixelLayout::P8;
      cut.color_type = CodecColorType::L8;
      cut.pixels.resize(std::size_t{bw} * bh);
      // Source rows are a canvas width apart and destination rows only bw apart, so the box is
      // copied row by row.
      for (std::size_t r = 0; r < bh; ++r)
        std::memcpy(cut.pixels.data() + r * bw, colours->indices.data() + (box.top + r) * width + box.left, bw);
      IndexedPalette palette;
      // Every entry gets an alpha value. The count is read from the table here, before the table
      // is moved into the palette.
      palette.alpha.assign(colours->table.size() / 3, 255);
      if (colours->transparent_index) palette.alpha[*colours->transparent_index] = 0;
      palette.rgb = std::move(colours->table);
      cut.palette = std::move(palette);
      copy.image = std::move(cut);
      copy.x = box.left;
      copy.y = box.top;
      copy.width = bw;
      copy.height = bh;
    }
    prepared.push_back(std::move(copy));
    // The whole canvas is kept, not just the cut box, because the next frame may change pixels
    // anywhere.
    previous_render = canvas;
  }
  return prepared;
}

}  // namespace mavrel::codecs::gif
