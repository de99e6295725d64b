// Frame sequence records.
#include "codecs/gif/sequence.hpp"

namespace mavrel::codecs::gif {

// Wraps a still as a one-frame sequence; size and metadata are copied out first because the image,
// metadata included, is then moved into the frame.
ImageSequence ImageSequence::from_still(DecodedImage still) {
  ImageSequence sequence;
  sequence.canvas_width = still.width;
  sequence.canvas_height = still.height;
  sequence.source_metadata = still.metadata;
  SequenceFrame frame;
  frame.width = still.width;
  frame.height = still.height;
  frame.duration = FrameDuration{0, 1};
  frame.rendered = true;
  frame.image = std::move(still);
  sequence.frames.push_back(std::move(frame));
  return sequence;
}

}  // namespace mavrel::codecs::gif
