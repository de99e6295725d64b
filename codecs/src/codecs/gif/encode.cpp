// The GIF sequence writer.
#include "codecs/gif/encode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "codecs/gif/colors.hpp"
#include "codecs/gif/lzw_decode.hpp"
#include "codecs/gif/lzw_encode.hpp"
#include "codecs/gif/prepare.hpp"

namespace mavrel::codecs::gif {

namespace {

using Bytes = std::vector<std::uint8_t>;
using support::FileBytes;
// The largest value an unsigned 16-bit GIF field can hold; it bounds sides, offsets, delays and
// loop counts alike.
constexpr std::uint32_t FORMAT_LIMIT = 65535;

// The result type is a parameter because void checks and byte-returning writers both refuse
// through it.
template <class T>
CodecResult<T> fail_dimensions(const char* message) {
  return std::unexpected(CodecFault::dimensions(message));
}

// The frames of a sequence, with the still of an encode entry standing in
// for the first frame's image so that it is read in place.
struct SequenceView {
  // Borrowed, as `still` is; both must outlive the view.
  const ImageSequence& sequence;
  const DecodedImage* still = nullptr;
  // Pixels have to be read through here and not from `frames[0].image`, which holds none when a
  // still stands in.
  const DecodedImage& image(std::size_t i) const { return still != nullptr && i == 0 ? *still : sequence.frames[i].image; }
};

// One frame to write: its record and the image it is written from.
struct PreparedFrame {
  SequenceFrame frame;
  // Borrowed from the view or from `owned` in write_view. Pixels are read through this pointer,
  // since `frame.image` stays empty for a single frame.
  const DecodedImage* image = nullptr;
};

// Checks every frame, even those that `animate` later leaves out. Metadata that GIF cannot hold is
// examined in a second pass, so a bad raster or rectangle in a later frame is reported before an
// unsupported flag in an earlier one.
CodecResult<void> validate_sequence(const SequenceView& view) {
  const ImageSequence& s = view.sequence;
  if (s.canvas_width == 0 || s.canvas_height == 0 || s.frames.empty())
    return std::unexpected(CodecFault::dimensions("sequence canvas must be non-zero and contain a frame"));
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const SequenceFrame& f = s.frames[i];
    const DecodedImage& image = view.image(i);
    if (auto valid = validate_decoded_raster(image); !valid)
      return std::unexpected(CodecFault::from_codec_error(std::move(valid).error()));
    if (f.duration.denominator == 0)
      return std::unexpected(CodecFault::parameter("frame duration denominator must be non-zero"));
    if (f.width == 0 || f.height == 0)
      return std::unexpected(CodecFault::dimensions("source frame rectangle must be non-zero"));
    // A rendered frame carries the whole canvas, so its pixels must match the canvas even when its
    // rectangle is smaller; a source-rectangle frame carries just its rectangle.
    if (f.rendered && (image.width != s.canvas_width || image.height != s.canvas_height))
      return std::unexpected(CodecFault::dimensions("rendered-frame pixels do not match the sequence canvas"));
    if (!f.rendered && (image.width != f.width || image.height != f.height))
      return std::unexpected(CodecFault::dimensions("source-rectangle pixels do not match the source rectangle"));
    // The sums are tested in 64 bits first because the 32-bit comparison further down could wrap:
    // x = 4,294,967,295 with width 2 would add up to 1 and seem to lie inside the canvas.
    if (std::uint64_t{f.x} + f.width > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(CodecFault::dimensions("frame right edge overflows"));
    if (std::uint64_t{f.y} + f.height > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(CodecFault::dimensions("frame bottom edge overflows"));
    if (f.x + f.width > s.canvas_width || f.y + f.height > s.canvas_height)
      return std::unexpected(CodecFault::dimensions("frame rectangle extends outside the sequence canvas"));
  }
  for (const SequenceFrame& f : s.frames) {
    if (f.default_image) return std::unexpected(CodecFault::unsupported("GIF cannot retain default-image metadata"));
    if (!f.rendered && f.blend != 0)
      return std::unexpected(
          CodecFault::unsupported("GIF cannot retain APNG/WebP blend metadata for source-rectangle pixels"));
  }
  return {};
}

struct Looping {
  bool extension = false;
  // Repeats after the first play; 0 means forever.
  std::uint16_t count = 0;
  bool information = false;
};

// An explicit option wins over the sequence's own semantics. The option's count is written as it
// stands, while a sequence's total play count becomes repeats after the first play: 3 plays give
// 2, and a single play needs no extension.
CodecResult<Looping> resolve_looping(const GifLoopOption& loop, const LoopSemantics& semantics) {
  switch (loop.kind) {
    case GifLoopOption::Kind::Infinite: return Looping{true, 0, true};
    case GifLoopOption::Kind::Count: return Looping{true, loop.count, true};
    case GifLoopOption::Kind::Inherit: break;
  }
  switch (semantics.kind) {
    case LoopSemantics::Kind::Unspecified: return Looping{};
    case LoopSemantics::Kind::Finite:
      if (semantics.play_count == 0)
        return std::unexpected(CodecFault::unsupported("GIF cannot represent a zero total-play count"));
      if (semantics.play_count == 1) return Looping{};
      // The play count is at least 2 here, so the subtraction cannot wrap. 65,536 plays give
      // 65,535 and fit; 65,537 are refused.
      if (semantics.play_count - 1 > FORMAT_LIMIT)
        return std::unexpected(CodecFault::parameter("GIF loop count exceeds format limits"));
      return Looping{true, static_cast<std::uint16_t>(semantics.play_count - 1), true};
    case LoopSemantics::Kind::Infinite: return Looping{true, 0, true};
    case LoopSemantics::Kind::Unknown: break;
  }
  return std::unexpected(CodecFault::unsupported("GIF cannot encode unknown loop semantics"));
}

// Turns a fraction of a second into hundredths, exactly or not at all: 1/20 gives 100 / 20 = 5,
// while 1/30 leaves a remainder of 10 and is refused rather than rounded.
CodecResult<std::uint16_t> delay_of(const FrameDuration& d) {
  if (d.denominator == 0)
    return std::unexpected(CodecFault::parameter("GIF frame duration denominator must be non-zero"));
  std::uint64_t hundredths;
  // A wrapped product could still pass the divisibility and range tests below and yield a wrong
  // delay.
  if (__builtin_mul_overflow(d.numerator, std::uint64_t{100}, &hundredths))
    return std::unexpected(CodecFault::parameter("GIF frame duration overflows"));
  if (hundredths % d.denominator != 0)
    return std::unexpected(CodecFault::unsupported("GIF cannot represent the exact frame duration"));
  const std::uint64_t delay = hundredths / d.denominator;
  if (delay > FORMAT_LIMIT) return std::unexpected(CodecFault::parameter("GIF frame duration exceeds format limits"));
  return static_cast<std::uint16_t>(delay);
}

// Low byte first, as GIF stores its 16-bit fields: 300 becomes 0x2C 0x01. Higher bits are dropped
// silently, so callers check the range beforehand.
void put16(FileBytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The size field k - 1 of a table of e entries: 2^k is the smallest power of
// two of at least max(e, 4).
std::uint8_t table_size_bits(std::size_t entries) {
  // 2 entries give 1, 5 entries need k = 3 and give 2, and 256 entries give 7, the largest value
  // the three-bit size field can hold.
  std::uint8_t k = 2;
  while ((std::size_t{1} << k) < entries) ++k;
  return static_cast<std::uint8_t>(k - 1);
}

// Pads with black up to the 2^(size_bits + 1) entries the size field promises, since a reader
// takes that many before the next block. Five entries with size_bits 2 are 15 bytes and get 9
// zeros. A longer table would be cut by the resize, so size_bits must come from the table's own
// entry count.
void put_table(FileBytes& out, const Bytes& table, std::uint8_t size_bits) {
  out.insert(out.end(), table.begin(), table.end());
  out.resize(out.size() + 3 * (std::size_t{1} << (size_bits + 1)) - table.size(), 0);
}

// The disposal every frame takes from the options, if any.
CodecResult<std::optional<std::uint8_t>> override_disposal_of(const GifEncodeOptions& options) {
  // Tags 0 to 3 are the disposal value itself. A tag that is neither one of these nor OTHER gives
  // an empty optional, which leaves each frame its own disposal.
  if (options.disposal.tag <= 3) return std::optional<std::uint8_t>(options.disposal.tag);
  if (options.disposal.tag == GifDisposalOption::OTHER) {
    if (options.disposal.value >= 8)
      return std::unexpected(CodecFault::parameter("GIF disposal value exceeds its three-bit field"));
    return std::optional<std::uint8_t>(options.disposal.value);
  }
  return std::optional<std::uint8_t>{};
}

CodecResult<void> check_canvas(std::uint32_t width, std::uint32_t height) {
  if (width > FORMAT_LIMIT) return fail_dimensions<void>("GIF width exceeds format limits");
  if (height > FORMAT_LIMIT) return fail_dimensions<void>("GIF height exceeds format limits");
  return {};
}

}  // namespace

namespace {

// Validates and resolves the options, prepares the frames, builds the colours of all of them,
// settles the global table, and only then writes. The colours come first because the signature
// depends on whether any frame has a transparent entry. An error drops the partly filled `out`, so
// range checks may follow bytes already appended.
CodecResult<FileBytes> write_view(const SequenceView& view, const GifEncodeOptions& options,
                                  LimitsController* controller) {
  const ImageSequence& sequence = view.sequence;
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  MAVREL_CODEC_TRY(validate_sequence(view));
  const std::size_t count = options.animate == false ? 1 : sequence.frames.size();

  auto disposal = override_disposal_of(options);
  if (!disposal) return std::unexpected(std::move(disposal).error());
  const std::optional<std::uint8_t> override_disposal = *disposal;
  auto looping = resolve_looping(options.loop, sequence.loop_semantics);
  if (!looping) return std::unexpected(std::move(looping).error());

  std::vector<SequenceFrame> owned;
  std::vector<PreparedFrame> frames;
  if (count == 1) {
    // A single frame is written from the source image in place.
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const SequenceFrame& first = sequence.frames.front();
    PreparedFrame p;
    // A rendered frame's pixels cover the canvas, so the full canvas replaces its stored
    // rectangle, and its disposal, blend and interlacing stay at their defaults.
    p.frame.x = first.rendered ? 0 : first.x;
    p.frame.y = first.rendered ? 0 : first.y;
    p.frame.width = first.rendered ? sequence.canvas_width : first.width;
    p.frame.height = first.rendered ? sequence.canvas_height : first.height;
    p.frame.duration = first.duration;
    if (!first.rendered) {
      p.frame.disposal = first.disposal;
      p.frame.raw_disposal = first.raw_disposal;
      p.frame.blend = first.blend;
      p.frame.interlaced = first.interlaced;
    }
    p.image = &view.image(0);
    frames.push_back(std::move(p));
  } else {
    auto prepared = prepare_gif_frames(sequence, count, override_disposal, controller);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    owned = std::move(*prepared);
    for (SequenceFrame& f : owned) frames.push_back(PreparedFrame{f, nullptr});
    // The pointers are set once `owned` has its final contents; resizing it later would leave them
    // dangling.
    for (std::size_t i = 0; i < owned.size(); ++i) frames[i].image = &owned[i].image;
  }
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));

  MAVREL_CODEC_TRY(check_canvas(sequence.canvas_width, sequence.canvas_height));

  std::vector<GifFrameColors> colours;
  colours.reserve(frames.size());
  for (const PreparedFrame& p : frames) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    auto c = build_gif_frame_colors(*p.image, controller);
    if (!c) return std::unexpected(std::move(c).error());
    colours.push_back(std::move(*c));
  }

  // The background index, which may append the background colour to the
  // first frame's table; that table is the global one.
  std::uint8_t background = 0;
  // A reference, so an appended background entry also lands in the first frame's own table. That
  // frame then still matches the global table and needs no local one unless the options force it.
  Bytes& first_table = colours.front().table;
  const SequenceBackground& bg = sequence.background;
  if (bg.kind == SequenceBackground::Kind::Index) {
    background = bg.value[0];
  } else if (bg.kind == SequenceBackground::Kind::Color) {
    const std::size_t entries = first_table.size() / 3;
    // The new entry's index is the old entry count, which fits a byte because both calls are
    // guarded by `entries < 256`.
    const auto append = [&] {
      first_table.insert(first_table.end(), bg.value, bg.value + 3);
      return static_cast<std::uint8_t>(entries);
    };
    // When the first image is not RGBA, only an opaque background is placed: an exact RGB match is
    // reused, otherwise the colour is appended. A translucent colour, or a full table without a
    // match, leaves index 0.
    if (frames.front().image->layout != PixelLayout::Rgba8) {
      if (bg.value[3] == 255) {
        std::size_t found = entries;
        for (std::size_t i = 0; i < entries; ++i) {
          if (std::memcmp(first_table.data() + 3 * i, bg.value, 3) == 0) {
            found = i;
            break;
          }
        }
        if (found < entries) {
          background = static_cast<std::uint8_t>(found);
        } else if (entries < 256) {
          background = append();
        }
      }
    } else if (bg.value[3] == 0 && colours.front().transparent_index) {
      // A fully clear background shares the transparent entry, so no table slot is spent on it.
      background = *colours.front().transparent_index;
    } else if (entries < 256) {
      background = append();
    }
  }
  const Bytes global_table = first_table;

  const bool any_transparent = std::any_of(colours.begin(), colours.end(),
                                           [](const GifFrameColors& c) { return c.transparent_index.has_value(); });
  const bool gif87 = frames.size() == 1 && options.transparency != true && !looping->information && !any_transparent;

  FileBytes out;
  out.reserve(1024);
  const char* signature = gif87 ? "GIF87a" : "GIF89a";
  out.insert(out.end(), signature, signature + 6);
  put16(out, sequence.canvas_width);
  put16(out, sequence.canvas_height);
  const std::uint8_t global_bits = table_size_bits(global_table.size() / 3);
  // Bit 7 announces the global table and the low three bits carry its size field, so 256 entries
  // give 0x87.
  out.push_back(static_cast<std::uint8_t>(0x80 + global_bits));
  out.push_back(background);
  // The pixel aspect ratio; 0 gives no information about it.
  out.push_back(0);
  put_table(out, global_table, global_bits);
  if (looping->extension) {
    // An 11-byte application name, then a 3-byte sub-block made of the identifier 1 and the 16-bit
    // count. The zero pushed after the count ends the list of sub-blocks.
    static constexpr std::uint8_t NETSCAPE[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
    out.insert(out.end(), std::begin(NETSCAPE), std::end(NETSCAPE));
    put16(out, looping->count);
    out.push_back(0);
  }

  // The previous frame as written, before its own differencing.
  Bytes previous_indices;
  // Points into `colours`, which is not resized once the loop has begun.
  const Bytes* previous_table = nullptr;
  int previous_transparent = -1;  // -1: none declared
  std::uint8_t previous_disposal = 0;
  const SequenceFrame* previous_frame = nullptr;

  for (std::size_t i = 0; i < frames.size(); ++i) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const SequenceFrame& frame = frames[i].frame;
    const DecodedImage& image = *frames[i].image;
    GifFrameColors& c = colours[i];

    // An explicit option wins over the frame. False clears the flag even when the frame has a
    // transparent entry, and so turns off the differencing below; true without such an entry
    // declares index 0.
    const bool t = options.transparency ? *options.transparency : c.transparent_index.has_value();
    const std::uint8_t written_index = t ? c.transparent_index.value_or(0) : 0;

    Bytes undifferenced;
    const bool keep_previous = i + 1 < frames.size();
    // Copied before the marking below rewrites `c.indices`, because the next frame must be
    // compared with the colours this one shows and not with its transparent marks. The last frame
    // has no successor and skips the copy.
    if (keep_previous) undifferenced = c.indices;
    // The marking receives two index buffers and no positions, so both frames must cover the same
    // rectangle. The transparent entry must also be declared, or the marked pixels would be
    // painted in its colour.
    if (previous_frame != nullptr && previous_disposal != 2 && c.transparent_index && t &&
        previous_frame->x == frame.x && previous_frame->y == frame.y && previous_frame->width == frame.width &&
        previous_frame->height == frame.height) {
      mark_unchanged_pixels_transparent(WrittenColors{previous_indices, *previous_table,
                                                      previous_transparent < 0 ? std::nullopt
                                                                               : std::optional<std::uint8_t>(previous_transparent)},
                                        c.indices, c.table, *c.transparent_index);
    }

    std::uint8_t d;
    if (override_disposal) {
      d = *override_disposal;
    } else {
      d = disposal_value(frame.disposal, frame.raw_disposal);
      // An option's value was checked at the start; one taken from a frame is checked here, as it
      // would spill out of its three bits in the packed byte.
      if (d >= 8) return std::unexpected(CodecFault::parameter("GIF disposal value exceeds its three-bit field"));
    }
    auto delay = delay_of(frame.duration);
    if (!delay) return std::unexpected(std::move(delay).error());

    // Left out when there is no transparency, no disposal and no delay to state. When present it
    // precedes the image descriptor, because it applies to the image that follows. Disposal starts
    // at bit 2, so disposal 2 with transparency gives 2 * 4 + 1 = 9.
    if (t || d != 0 || *delay != 0) {
      out.insert(out.end(), {0x21, 0xF9, 0x04, static_cast<std::uint8_t>(d * 4 + (t ? 1 : 0))});
      put16(out, *delay);
      out.push_back(written_index);
      out.push_back(0);
    }

    if (frame.x > FORMAT_LIMIT) return fail_dimensions<FileBytes>("GIF frame left offset exceeds format limits");
    if (frame.y > FORMAT_LIMIT) return fail_dimensions<FileBytes>("GIF frame top offset exceeds format limits");
    if (image.width > FORMAT_LIMIT) return fail_dimensions<FileBytes>("GIF frame width exceeds format limits");
    if (image.height > FORMAT_LIMIT) return fail_dimensions<FileBytes>("GIF frame height exceeds format limits");
    // Tables are compared byte for byte, so the same colours in another order still need a local
    // table.
    const bool local = options.local_color_tables == true || c.table != global_table;
    // Without an option, a lone image is interlaced once both sides reach 16 pixels: 16 x 16 is,
    // while 400 x 15 is not unless the frame's own flag asks for it.
    const bool interlaced = options.interlace ? *options.interlace
                                              : ((frames.size() == 1 && image.width >= 16 && image.height >= 16) ||
                                                 frame.interlaced);
    out.push_back(0x2C);
    put16(out, frame.x);
    put16(out, frame.y);
    put16(out, image.width);
    put16(out, image.height);
    const std::uint8_t local_bits = table_size_bits(c.table.size() / 3);
    // Bit 6 marks interlacing and bit 7 a local table: an interlaced image with 256 local entries
    // gives 0x40 + 0x87 = 0xC7.
    out.push_back(static_cast<std::uint8_t>((interlaced ? 0x40 : 0) | (local ? 0x80 + local_bits : 0)));
    if (local) put_table(out, c.table, local_bits);

    std::span<const std::uint8_t> to_code = c.indices;
    // `to_code` may come to view this buffer, so it has to live until the encoder has returned.
    Bytes reordered;
    if (interlaced) {
      // Rows are gathered in GIF's four-pass order; for a height of 10 that is 0, 8, 4, 2, 6, 1,
      // 3, 5, 7, 9.
      reordered.resize(c.indices.size());
      const std::size_t w = image.width;
      std::size_t stored = 0;
      for (std::uint32_t row : gif_interlace_order(image.height))
        std::memcpy(reordered.data() + w * stored++, c.indices.data() + w * row, w);
      to_code = reordered;
    }
    auto code = gif_lzw_encode(to_code, controller);
    if (!code) return std::unexpected(std::move(code).error());
    reordered = {};
    append_gif_image_data(out, *code);
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));

    previous_indices = std::move(undifferenced);
    previous_table = &c.table;
    // Records what was declared rather than what the colours offer, so a cleared flag counts as no
    // transparency in the next comparison.
    previous_transparent = t ? int{written_index} : -1;
    previous_disposal = d;
    previous_frame = &frame;
    if (!keep_previous) c.indices = {};
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace

CodecResult<FileBytes> write_gif_sequence(const ImageSequence& sequence, const GifEncodeOptions& options,
                                          LimitsController* controller) {
  return write_view(SequenceView{sequence, nullptr}, options, controller);
}

// The still stands in for the image of a one-frame sequence built around it,
// so it is read in place rather than copied.
namespace {

CodecResult<FileBytes> write_still(const DecodedImage& image, const GifEncodeOptions& options,
                                   LimitsController* controller) {
  // The size alone is enough: pixels are reached through the view, and a single frame never goes
  // to prepare_gif_frames, which is given the sequence and not the view.
  DecodedImage stand_in;
  stand_in.width = image.width;
  stand_in.height = image.height;
  const ImageSequence sequence = ImageSequence::from_still(std::move(stand_in));
  return write_view(SequenceView{sequence, &image}, options, controller);
}

}  // namespace

// Shares its two helpers with write_view, so a changed limit or message reaches both.
CodecResult<void> check_gif_still_limits(std::uint32_t width, std::uint32_t height, const GifEncodeOptions& options) {
  auto disposal = override_disposal_of(options);
  if (!disposal) return std::unexpected(std::move(disposal).error());
  return check_canvas(width, height);
}

CodecResult<FileBytes> encode_gif_with_limits(const DecodedImage& image, const GifEncodeOptions& options,
                                              LimitsController& controller) {
  return write_still(image, options, &controller);
}

CodecResult<FileBytes> encode_gif_without_limits(const DecodedImage& image, const GifEncodeOptions& options) {
  return write_still(image, options, nullptr);
}

}  // namespace mavrel::codecs::gif
