#pragma once
// The container layer of the WebP decoder: the RIFF walk over a file's
// chunks in its three forms (simple lossy `VP8 `, simple lossless `VP8L`,
// extended `VP8X`), the chunk map from kind to payload range, the metadata
// and unknown chunks, the animation frames, and the mapping of decoder
// errors to codec faults.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/webp/native/decoding_error.hpp"
#include "codecs/webp/native/extended.hpp"

namespace mavrel::codecs::webp {

enum class WebpChunkKind : std::uint8_t {
  Riff = 0,
  Webp = 1,
  Vp8 = 2,
  Vp8l = 3,
  Vp8x = 4,
  Anim = 5,
  Anmf = 6,
  Alph = 7,
  Iccp = 8,
  Exif = 9,
  Xmp = 10,
  Unknown = 11,
};

using FourCc = std::array<std::uint8_t, 4>;

WebpChunkKind chunk_kind_from_fourcc(const FourCc& fourcc);
// The FourCC of a known kind; `unknown` for Unknown.
FourCc chunk_kind_fourcc(WebpChunkKind kind, const FourCc& unknown = {});

struct ChunkRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// Payload ranges by chunk kind (chunks of unknown kind by their FourCC).
// Ranges are not checked against the input: the reader of a payload does.
class WebpChunkMap {
 public:
  std::optional<ChunkRange> get(WebpChunkKind kind, const FourCc& fourcc = {}) const;
  bool contains(WebpChunkKind kind, const FourCc& fourcc = {}) const { return get(kind, fourcc).has_value(); }
  void insert(WebpChunkKind kind, ChunkRange range, const FourCc& fourcc = {});
  // Inserts only when the kind is absent: the first chunk of a kind wins.
  void insert_if_absent(WebpChunkKind kind, ChunkRange range, const FourCc& fourcc = {});

 private:
  std::array<std::optional<ChunkRange>, 11> known_;
  std::vector<std::pair<FourCc, ChunkRange>> unknown_;
};

struct WebpExtendedInfo {
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::array<std::uint8_t, 4> background{};  // R, G, B, A; zero until ANIM is read
  bool alpha = false;
  bool animation = false;
};

struct WebpMetadataChunk {
  FourCc fourcc{};
  std::vector<std::uint8_t> payload;
};

struct WebpUnknownChunk {
  FourCc fourcc{};
  std::vector<std::uint8_t> payload;
  bool flag = true;
};

struct WebpDecoder {
  std::vector<WebpMetadataChunk> metadata_chunks;   // ICCP, EXIF, XMP of an extended file, in file order
  std::vector<WebpUnknownChunk> unknown_chunks;     // chunks of unknown kind of an extended file
  std::optional<std::vector<std::uint8_t>> canvas;  // RGBA, created by the first frame read
  std::uint64_t next_frame_position = 0;            // offset of the next ANMF chunk header
  std::uint32_t frames_read = 0;
  FrameRect previous_frame{};
  bool previous_dispose = true;
  std::span<const std::uint8_t> input;
  WebpChunkMap chunks;
  std::optional<WebpExtendedInfo> extended;
  std::uint32_t width = 0;  // VP8 frame, VP8L image or VP8X canvas size
  std::uint32_t height = 0;
  std::uint32_t frame_count = 0;  // ANMF chunks whose first sub-chunk is VP8, VP8L or ALPH
  std::uint16_t loop_count = 1;
  bool has_alpha = false;

  bool animated() const { return extended && extended->animation; }
};

// Checks the container of the file in `input` from `start` and builds the
// decoder record. Allocates no image.
WebpResult<WebpDecoder> validate_webp_container(std::span<const std::uint8_t> input, std::uint64_t start = 0);

struct FrameInfo {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t duration = 0;  // milliseconds
  bool dispose = false;        // to the background after this frame
  bool blend = true;
};

// Reads the next animation frame of an animated file, draws it onto the
// decoder's canvas and copies the canvas to `out` (width x height x (3 +
// has_alpha) bytes: the whole RGBA canvas, or its R, G, B bytes).
WebpResult<FrameInfo> read_animation_frame(WebpDecoder& decoder, std::span<std::uint8_t> out);

// Where a bitstream failure arose: the input offset and the structure's name.
struct WebpErrorContext {
  std::uint64_t offset = 0;
  const char* identity = "";
};

// IoError becomes NeedMore {input_length + 1, "WebP decoder failure: IoError"},
// every other kind Malformed "WebP decoder failure: <name>"; with a context
// the fault is wrapped At {offset, identity}.
CodecFault map_webp_decoding_error(WebpDecodingError error, std::uint64_t input_length,
                                   const std::optional<WebpErrorContext>& context);

}  // namespace mavrel::codecs::webp
