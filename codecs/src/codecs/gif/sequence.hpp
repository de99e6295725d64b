#pragma once
// Frame sequences: the record the GIF reader fills when it walks a file and
// the GIF writer reads, even for a single still, with its frame record, the
// loop and background settings, and the GIF encode options.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "codecs/decoded.hpp"

namespace mavrel::codecs::gif {

// The GIF disposal method of a frame. The first four are the stored values 0
// to 3; `Other` stands for 4 to 7, whose stored value is kept beside it.
enum class FrameDisposal : std::uint8_t { Unspecified = 0, Keep = 1, Background = 2, Previous = 3, Other = 4 };

// The disposal value as stored: the method's own number, or the raw value for `Other`.
constexpr std::uint8_t disposal_value(FrameDisposal disposal, std::uint8_t raw) {
  return disposal == FrameDisposal::Other ? raw : static_cast<std::uint8_t>(disposal);
}

struct FrameDuration {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  friend bool operator==(const FrameDuration&, const FrameDuration&) = default;
};

struct SequenceFrame {
  DecodedImage image;
  // The frame rectangle on the canvas.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Shown for numerator / denominator seconds.
  FrameDuration duration;
  FrameDisposal disposal = FrameDisposal::Unspecified;
  std::uint8_t raw_disposal = 0;
  // Non-zero: blended over the canvas (APNG and WebP sources).
  std::uint8_t blend = 0;
  bool interlaced = false;
  // A default image that is not part of the animation.
  bool default_image = false;
  // True: `image` is the whole canvas with this frame shown; false: `image`
  // holds only the pixels of the frame rectangle.
  bool rendered = false;

  // A copy whose image owns its own buffers.
  SequenceFrame clone() const { return *this; }
};

struct LoopSemantics {
  enum class Kind : std::uint32_t { Unspecified = 0, Finite = 1, Infinite = 2, Unknown = 3 };
  Kind kind = Kind::Unspecified;
  // Total number of plays (Finite).
  std::uint32_t play_count = 0;
  friend bool operator==(const LoopSemantics&, const LoopSemantics&) = default;
};

struct SequenceBackground {
  enum class Kind : std::uint8_t { Index = 0, Color = 1, None = 2 };
  Kind kind = Kind::None;
  // Index: the palette index in the first byte. Color: R, G, B, A.
  std::uint8_t value[4] = {0, 0, 0, 0};
  friend bool operator==(const SequenceBackground&, const SequenceBackground&) = default;
};

struct ImageSequence {
  std::vector<SequenceFrame> frames;
  std::vector<UnrecognisedSegment> unknown_blocks;
  std::vector<KeptSegment> extension_blocks;
  // Carried from a still's metadata unchanged; not written into a GIF stream.
  ImageMetadata source_metadata;
  LoopSemantics loop_semantics;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  SequenceBackground background;
  // A tri-state flag nothing acts on: 2 unset (sequences made from a still),
  // 0 false (sequences read from a GIF file).
  std::uint8_t tri_state = 2;

  // One rendered frame holding the still, at (0, 0) with its size, duration
  // 0/1; canvas = the still's size; no looping information, no background.
  static ImageSequence from_still(DecodedImage still);
};

// How the writer sets the looping extension.
struct GifLoopOption {
  enum class Kind : std::uint8_t { Infinite = 0, Count = 1, Inherit = 2 };
  Kind kind = Kind::Inherit;
  // The NETSCAPE loop count (Count).
  std::uint16_t count = 0;
  friend bool operator==(const GifLoopOption&, const GifLoopOption&) = default;
};

// 0 to 3: that disposal method for every frame; 4 (`Other`): `value` for
// every frame (must be below 8); 5 (`Inherit`): each frame's own.
struct GifDisposalOption {
  static constexpr std::uint8_t OTHER = 4;
  static constexpr std::uint8_t INHERIT = 5;
  std::uint8_t tag = INHERIT;
  std::uint8_t value = 0;
  friend bool operator==(const GifDisposalOption&, const GifDisposalOption&) = default;
};

struct GifEncodeOptions {
  GifLoopOption loop;
  GifDisposalOption disposal;
  // False writes only the first frame.
  std::optional<bool> animate;
  // Unset: the writer chooses (stills of at least 16 x 16 are interlaced).
  std::optional<bool> interlace;
  // True gives every frame a local colour table.
  std::optional<bool> local_color_tables;
  // Unset: each frame's own transparent index.
  std::optional<bool> transparency;
  friend bool operator==(const GifEncodeOptions&, const GifEncodeOptions&) = default;
};

}  // namespace mavrel::codecs::gif
