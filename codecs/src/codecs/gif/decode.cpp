// The GIF block walk of the decoder.
#include "codecs/gif/decode.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "codecs/gif/cursor.hpp"
#include "codecs/gif/frame.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::gif {

namespace {

constexpr std::uint8_t EXTENSION = 0x21;
constexpr std::uint8_t IMAGE = 0x2C;
constexpr std::uint8_t TRAILER = 0x3B;

// Passes a success through and attaches the offset and block name to a fault.
template <class T>
CodecResult<T> at(CodecResult<T> result, std::uint64_t offset, const char* identity) {
  if (result) return result;
  return std::unexpected(CodecFault::at(std::move(result).error(), offset, identity));
}

// `present` tells a missing control from one whose fields are all zero.
struct PendingControl {
  GifGraphicControl values;
  bool present = false;
};

// The raw bytes from `from` to the cursor.
std::vector<std::uint8_t> bytes_since(const GifCursor& cursor, std::uint64_t from) {
  // Needs `from` at or before the cursor. The result is a copy, so kept segments do not depend on
  // the input's lifetime.
  const auto* base = cursor.input.data();
  return std::vector<std::uint8_t>(base + from, base + cursor.position);
}

bool is_netscape_loop(std::span<const std::uint8_t> identifier) {
  // The length is tested first, so the comparison never reads past a shorter identifier.
  return identifier.size() == 11 && std::memcmp(identifier.data(), "NETSCAPE2.0", 11) == 0;
}

}  // namespace

// Reads the screen header, then walks blocks until the trailer. Extensions are collected or held
// for the next image, and images are decoded in file order. `kept` decides only which frames are
// stored: later frames are decoded in either case, so a fault in one fails the whole call and
// their extents still widen the canvas.
CodecResult<GifSequenceDecode> decode_gif_sequence(std::span<const std::uint8_t> input, LimitsController* controller,
                                                   KeptFrames kept) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // The length comes before the signature, so an input under 6 bytes asks for more data whatever
  // it holds.
  if (input.size() < 6) return std::unexpected(CodecFault::need_more(6, TRUNCATED_FIELD));
  if (std::memcmp(input.data(), "GIF89a", 6) != 0 && std::memcmp(input.data(), "GIF87a", 6) != 0)
    return std::unexpected(CodecFault::malformed("invalid GIF signature"));

  GifCursor cursor{input, 6};
  auto screen_width = cursor.read_u16();
  if (!screen_width) return std::unexpected(std::move(screen_width).error());
  auto screen_height = cursor.read_u16();
  if (!screen_height) return std::unexpected(std::move(screen_height).error());
  auto packed = cursor.read_u8();
  if (!packed) return std::unexpected(std::move(packed).error());
  auto background = cursor.read_u8();
  if (!background) return std::unexpected(std::move(background).error());
  MAVREL_CODEC_TRY(cursor.read_u8());  // pixel aspect ratio
  std::optional<std::span<const std::uint8_t>> global_table;
  // Bit 7 announces a global table and the low three bits give its size: 0x81 means 3 << 2 = 12
  // bytes, or 4 colours. The table stays a view into the input.
  if (*packed & 0x80) {
    auto table = cursor.read_slice(color_table_bytes(*packed));
    if (!table) return std::unexpected(std::move(table).error());
    global_table = *table;
  }

  GifSequenceDecode result;
  ImageSequence& sequence = result.sequence;
  sequence.tri_state = 0;
  sequence.background.kind = SequenceBackground::Kind::Index;
  sequence.background.value[0] = *background;
  std::uint32_t canvas_width = *screen_width;
  std::uint32_t canvas_height = *screen_height;
  std::size_t frames = 0;
  PendingControl pending;
  bool stray_allowed = false;
  // Later frames are charged to a budget without limits, so the charge never fails.
  SequenceDecodeBudget later_budget;

  for (;;) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    // Offset of the introducer byte, used to locate faults and diagnostics for this block.
    const std::uint64_t p = cursor.position;
    auto introducer = at(cursor.read_u8(), p, "gif_block");
    if (!introducer) return std::unexpected(std::move(introducer).error());

    if (*introducer == EXTENSION) {
      auto label = cursor.read_u8();
      if (!label) return std::unexpected(std::move(label).error());
      // Kept segments start here, after the label, so their bytes exclude the introducer and the
      // label but include every length byte and the terminator.
      const std::uint64_t body = cursor.position;
      if (*label == 0xF9) {
        auto control = read_gif_graphic_control(cursor);
        if (!control) return std::unexpected(std::move(control).error());
        // Held until the next image. A second control before that image replaces the first.
        pending.values = *control;
        pending.present = true;
        // An odd size byte is reported as a diagnostic and decoding goes on.
        if (control->irregular_size) {
          result.diagnostics.push_back(
              CodecDiagnostic{p, "gif_graphic_control", DIAGNOSTIC_CATEGORY_DECODER, std::nullopt, ImageFormat::Gif});
        }
        if (control->trailing_data) stray_allowed = true;
      } else if (*label == 0xFF) {
        auto size = cursor.read_u8();
        if (!size) return std::unexpected(std::move(size).error());
        auto identifier = cursor.read_slice(*size);
        if (!identifier) return std::unexpected(std::move(identifier).error());
        auto data = read_gif_sub_blocks(cursor);
        if (!data) return std::unexpected(std::move(data).error());
        if (is_netscape_loop(*identifier)) {
          // The payload is a 1 followed by a little-endian count. A count of 0 means endless, and
          // otherwise one is added for the first showing, so a stored 2 gives 3. A payload that
          // does not fit leaves the loop setting as it was, and the block is not kept as an
          // extension either. With several such blocks the last valid one wins.
          if (data->size() >= 3 && (*data)[0] == 1) {
            const std::uint32_t n = support::load_le16(data->data() + 1);
            sequence.loop_semantics = n == 0 ? LoopSemantics{LoopSemantics::Kind::Infinite, 0}
                                             : LoopSemantics{LoopSemantics::Kind::Finite, n + 1};
          }
        } else {
          sequence.extension_blocks.push_back(KeptSegment{{*label}, bytes_since(cursor, body)});
        }
      } else {
        // The fixed header of a plain text extension (0x01) begins with its own length byte, so
        // the chain walk passes it like any sub-block.
        MAVREL_CODEC_TRY(skip_gif_sub_blocks(cursor));
        if (*label == 0xFE || *label == 0x01) {
          sequence.extension_blocks.push_back(KeptSegment{{*label}, bytes_since(cursor, body)});
        } else {
          sequence.unknown_blocks.push_back(UnrecognisedSegment{{*label}, bytes_since(cursor, body), 1});
        }
      }
      continue;
    }

    if (*introducer == IMAGE) {
      const GifGraphicControl& control = pending.values;
      // Without a preceding control the frame has no transparency, a zero delay and an unspecified
      // disposal.
      const bool transparency = pending.present && control.has_transparency;
      const std::uint8_t index = pending.present ? control.transparent_index : 0;
      auto frame = at(decode_gif_frame(cursor, global_table, transparency, index, frames == 0 ? nullptr : &later_budget,
                                       controller),
                      p + 1, "gif_image");
      if (!frame) return std::unexpected(std::move(frame).error());
      const std::uint32_t w = frame->image.width;
      const std::uint32_t h = frame->image.height;
      // The canvas grows to cover frames that reach past the screen: on a screen 100 wide, a frame
      // 20 wide at left 90 makes it 110.
      canvas_width = std::max<std::uint32_t>(canvas_width, std::uint32_t{frame->left} + w);
      canvas_height = std::max<std::uint32_t>(canvas_height, std::uint32_t{frame->top} + h);
      if (frames == 0 || kept == KeptFrames::All) {
        SequenceFrame f;
        f.image = std::move(frame->image);
        f.x = frame->left;
        f.y = frame->top;
        f.width = w;
        f.height = h;
        // The delay is a count of hundredths: 5 becomes 5/100 of a second.
        f.duration = FrameDuration{pending.present ? control.delay : 0u, 100};
        f.disposal = pending.present ? control.disposal : FrameDisposal::Unspecified;
        f.raw_disposal = pending.present ? control.raw_disposal : 0;
        f.interlaced = frame->interlaced;
        sequence.frames.push_back(std::move(f));
      }
      ++frames;
      // A control applies to one image only. Without this reset the next image would inherit its
      // delay, disposal and transparency.
      pending = PendingControl{};
      stray_allowed = false;
      continue;
    }

    // The trailer is the only way out of the loop without a fault; input that ends before it fails
    // at the introducer read. Bytes after the trailer are not read, and `consumed` ends just past
    // it.
    if (*introducer == TRAILER) break;
    // After a control with trailing data, unknown bytes are passed one at a time until the next
    // image has been decoded. Anywhere else they are an error.
    if (!stray_allowed) return std::unexpected(CodecFault::malformed("unknown GIF block marker"));
  }
  MAVREL_CODEC_TRY(require_gif_frame(frames));
  sequence.canvas_width = canvas_width;
  sequence.canvas_height = canvas_height;
  result.consumed = cursor.position;
  return result;
}

CodecResult<GifStill> decode_gif(std::span<const std::uint8_t> input, LimitsController* controller) {
  auto decoded = decode_gif_sequence(input, controller, KeptFrames::First);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  ImageSequence& sequence = decoded->sequence;
  GifStill still;
  // front() needs a stored frame: KeptFrames::First stores the first one, and the sequence decoder
  // runs require_gif_frame on the count before it returns. The canvas size and the frame's place,
  // duration and disposal are dropped here.
  still.image = std::move(sequence.frames.front().image);
  still.image.unrecognised_segments = std::move(sequence.unknown_blocks);
  still.image.kept_segments = std::move(sequence.extension_blocks);
  still.consumed = decoded->consumed;
  still.diagnostics = std::move(decoded->diagnostics);
  return still;
}

}  // namespace mavrel::codecs::gif
