// The TIFF decode route: tag validation, strip and tile assembly, and the
// conversion of the assembled raster to the codec's pixel layouts.
#include "codecs/tiff/decode.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "codecs/common.hpp"
#include "codecs/tiff/predictor.hpp"
#include "codecs/tiff/segment.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::tiff {

namespace {

using support::saturating_add;
using Bytes = std::vector<std::uint8_t>;


// Success passes through untouched; only a fault gains the segment's or directory's file offset
// and the stage name.
template <class T>
CodecResult<T> wrap(CodecResult<T> result, std::uint64_t offset, const char* identity) {
  if (result) return result;
  return std::unexpected(CodecFault::at(std::move(result).error(), offset, identity));
}

// A null controller means unmetered decoding and succeeds at once, so callers need no test of
// their own.
inline CodecResult<void> checkpoint(LimitsController* controller) {
  if (controller == nullptr) return {};
  return LimitsController::checkpoint(controller);
}

// Runs convert(row, first, last) over the units [first, last) of every row.
// With a controller: a checkpoint at the start of every row and after every
// 1024 units converted.
template <class F>
CodecResult<void> walk_rows(std::uint32_t height, std::size_t units, LimitsController* controller, F&& convert) {
  for (std::uint32_t y = 0; y < height; ++y) {
    // Without a controller a row is converted in one call, with one it arrives in pieces.
    // `convert` must therefore give the same bytes for any split of [0, units) and keep no state
    // between calls.
    if (controller == nullptr) {
      convert(y, std::size_t{0}, units);
      continue;
    }
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    for (std::size_t first = 0; first < units; first += 1024) {
      const std::size_t last = std::min(first + 1024, units);
      convert(y, first, last);
      // A short last piece gets no checkpoint. A row of 2500 units is converted as 1024, 1024 and
      // 452, with checkpoints at the row start and after the first two pieces.
      if (last - first == 1024) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
  }
  return {};
}

// Copies `bytes` to the end of `raster`; with a controller in pieces of at
// most 1024 bytes, a checkpoint before each.
CodecResult<void> append_tiff_bytes(PixelBytes& raster, std::span<const std::uint8_t> bytes, LimitsController* controller) {
  if (controller == nullptr) {
    raster.insert(raster.end(), bytes.begin(), bytes.end());
    return {};
  }
  for (std::size_t first = 0; first < bytes.size(); first += 1024) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::size_t last = std::min<std::size_t>(first + 1024, bytes.size());
    raster.insert(raster.end(), bytes.begin() + first, bytes.begin() + last);
  }
  return {};
}

// Where one tile lands in the raster.
struct TilePlacement {
  std::uint64_t x0_bytes = 0;        // first covered byte of a raster row
  std::uint64_t y0 = 0;              // first covered raster row
  std::uint64_t rows = 0;            // covered rows
  std::uint64_t row_bytes = 0;       // covered bytes of each row
  std::uint64_t tile_row_bytes = 0;  // bytes of one tile row in the segment
  // Distance between the starts of two raster rows; it differs from `row_bytes` whenever the
  // raster is more than one tile wide.
  std::uint64_t raster_row_bytes = 0;
};

// Copies the covered part of a tile's rows from `tile` into the raster. With
// a controller the tile is walked in pieces of 1024 bytes, a checkpoint
// before each, copying the parts of rows that fall in the piece.
CodecResult<void> copy_tiff_tile(PixelBytes& raster, std::span<const std::uint8_t> tile, const TilePlacement& place,
                                 LimitsController* controller) {
  // `from` and `to` count bytes within the covered part of tile row r. The same range is applied
  // to both sides, each with its own row stride, so the caller must keep `to` at or below
  // `row_bytes`.
  const auto copy_part = [&](std::uint64_t r, std::uint64_t from, std::uint64_t to) {
    std::memcpy(raster.data() + (place.y0 + r) * place.raster_row_bytes + place.x0_bytes + from,
                tile.data() + r * place.tile_row_bytes + from, static_cast<std::size_t>(to - from));
  };
  if (controller == nullptr) {
    for (std::uint64_t r = 0; r < place.rows; ++r) copy_part(r, 0, place.row_bytes);
    return {};
  }
  // Ends at the last covered byte, leaving out the padding after it and any uncovered rows below.
  // With 2 rows covered, tile rows of 1000 bytes and 600 of them covered, it is 1600, which makes
  // two pieces. Zero rows need their own case because `rows - 1` would wrap.
  const std::uint64_t covered_end = place.rows == 0 ? 0 : (place.rows - 1) * place.tile_row_bytes + place.row_bytes;
  for (std::uint64_t piece = 0; piece < covered_end; piece += 1024) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint64_t piece_end = piece + 1024;
    // Starts at the row that holds the piece's first byte. In the example of 1600 bytes, piece 0
    // copies row 0 whole and bytes 0 to 23 of row 1 (which starts at 1000); piece 1024 resumes in
    // row 1 and copies bytes 24 to 599.
    for (std::uint64_t r = piece / place.tile_row_bytes; r < place.rows; ++r) {
      const std::uint64_t row_start = r * place.tile_row_bytes;
      if (row_start >= piece_end) break;
      const std::uint64_t from = std::max(piece, row_start) - row_start;
      const std::uint64_t to = std::min(piece_end - row_start, place.row_bytes);
      // A piece can begin in the padding to the right of the covered bytes, which puts `from` at
      // or past `to`. Skipping it keeps the unsigned `to - from` in copy_part from wrapping to a
      // huge length.
      if (from < to) copy_part(r, from, to);
    }
  }
  return {};
}

// Runs segment(i) for i in [0, n): on the pool for images of at least
// PARALLEL_MIN_PIXELS, else in order on the calling thread. Either way the
// fault returned is that of the lowest failing index.
template <class F>
CodecResult<void> for_each_segment(std::size_t n, std::uint64_t pixels, F&& segment) {
  // In order, the first fault ends the loop, so later segments are not touched.
  if (n < 2 || pixels < support::PARALLEL_MIN_PIXELS) {
    for (std::size_t i = 0; i < n; ++i) MAVREL_CODEC_TRY(segment(i));
    return {};
  }
  // One slot per segment lets the workers record faults without a lock, since no two of them write
  // the same slot.
  std::vector<std::optional<CodecFault>> faults(n);
  auto ran = support::parallel_for(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto done = segment(i);
      if (!done) {
        faults[i] = std::move(done).error();
        // Ends only this range; other ranges run on. The lowest failing segment is still recorded,
        // because nothing before it in its own range can have failed, and the scan by index below
        // then finds it first.
        return;
      }
    }
  });
  // Segment faults travel through `faults`, so an error from parallel_for itself is not a fault of
  // the image and is thrown instead of being returned as a CodecFault.
  if (!ran) throw InvariantFailure("TIFF segment decoding failed on the pool: " + ran.error().message);
  for (auto& fault : faults)
    if (fault) return std::unexpected(std::move(*fault));
  return {};
}

// The tags whose first entry must be of an integer type for the decoder.
CodecResult<void> check_organisation_field_types(const TiffDirectory& dir) {
  static constexpr std::uint16_t TAGS[] = {TAG_STRIP_OFFSETS,        TAG_ROWS_PER_STRIP, TAG_STRIP_BYTE_COUNTS,
                                           TAG_PLANAR_CONFIGURATION, TAG_PREDICTOR,      TAG_TILE_OFFSETS,
                                           TAG_TILE_BYTE_COUNTS};
  for (std::uint16_t tag : TAGS) {
    const auto type = tiff_field_type(dir, tag);
    // A tag that is absent passes here; whether it is required, or has a default, is decided later
    // in the plan.
    if (type && *type != TYPE_BYTE && *type != TYPE_SHORT && *type != TYPE_LONG)
      return fail<void>(CodecFault::malformed("TIFF tag " + std::to_string(tag) + " has an unsupported field type"));
  }
  return {};
}

// The values of the decoding that strips and tiles share.
struct Geometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t samples = 1;
  std::uint64_t bits = 1;
  std::uint64_t compression = COMPRESSION_NONE;
  std::uint64_t rows_per_strip = 0;
  std::uint64_t predictor = 1;
  std::uint64_t row_bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t first_ifd = 0;
  ByteOrder byte_order = ByteOrder::LittleEndian;

  // Predictor 2 is applied only where this returns true. With uncompressed or PackBits data, or
  // samples of a width other than 8, 16 or 32 bits, the tag is accepted and has no effect.
  bool predicted() const {
    return predictor == 2 && compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS &&
           (bits == 8 || bits == 16 || bits == 32);
  }
};

// The rows of strip i: the rows per strip, or fewer in the last strip.
std::uint64_t strip_rows(const Geometry& g, std::uint64_t i) {
  // Needs i * rows_per_strip below the height, or the unsigned subtraction wraps; plan_strips
  // ensures it by limiting the number of strips. For a height of 100 and 32 rows per strip, strip
  // 3 has min(32, 100 - 96) = 4 rows.
  return std::min<std::uint64_t>(g.rows_per_strip, g.height - i * g.rows_per_strip);
}

// Decompresses one segment into `output` and undoes the predictor over its
// rows of `row_length` bytes.
CodecResult<void> decode_segment(const Geometry& g, std::span<const std::uint8_t> payload,
                                 std::span<std::uint8_t> output, std::uint64_t row_length,
                                 LimitsController* controller) {
  // Decompression must fill `output` before the predictor is undone, as that step works in place
  // on the same bytes. `row_length` is the raster row for strips but the full tile row, padding
  // included, for tiles.
  MAVREL_CODEC_TRY(decompress_tiff_segment(g.compression, payload, output, controller));
  if (g.predicted())
    MAVREL_CODEC_TRY(undo_tiff_predictor(output, row_length, g.samples, static_cast<unsigned>(g.bits), g.byte_order,
                                         controller));
  return {};
}

// What the decoder takes from the first directory before it reads any
// strip or tile: every refusal the directory alone decides, in the
// decoder's order, and the layout it then reads by.
struct TiffPlan {
  Geometry g;
  TiffPixelLayout layout;
  std::optional<AlphaKind> transparency;
  // Chooses between read_tiles and read_strips, and tells which kind of segment `offsets` and
  // `counts` describe.
  bool tiled = false;
  std::vector<std::uint64_t> offsets;  // of the strips or tiles
  std::vector<std::uint64_t> counts;   // their byte counts (tiles: as declared)
  // Tiles only.
  std::uint64_t tile_width = 0;
  std::uint64_t tile_length = 0;
  // Tiles in one row of tiles, the last of which may reach past the right edge. read_tiles splits
  // a tile index into column and row with it.
  std::uint64_t across = 0;
  std::uint64_t pixel_bytes = 0;
  std::uint64_t tile_row_bytes = 0;
  std::uint64_t tile_bytes = 0;
};

// Fills `plan.offsets` and `plan.counts` with lists of equal length, which read_strips relies on
// when it indexes both. `plan.g` must be complete before the call, with `rows_per_strip` nonzero
// because it is a divisor here.
CodecResult<void> plan_strips(const TiffDirectory& dir, std::span<const std::uint8_t> data, TiffPlan& plan) {
  const Geometry& g = plan.g;
  auto offsets = require_tag_values(read_tiff_tag_values(dir, TAG_STRIP_OFFSETS), "TIFF strip offsets are missing");
  if (!offsets) return std::unexpected(std::move(offsets).error());
  if (offsets->empty()) return fail<void>(CodecFault::malformed("TIFF strip offsets are empty"));
  // The height divided by the rows per strip, rounded up: 100 rows at 32 per strip allow 4 strips.
  // Fewer are accepted, and the rows they leave uncovered become zero; more would place a strip
  // below the raster.
  const std::uint64_t strips_allowed = (std::uint64_t{g.height} + g.rows_per_strip - 1) / g.rows_per_strip;
  if (offsets->size() > strips_allowed)
    return fail<void>(CodecFault::malformed("TIFF contains more strips than its geometry permits"));

  // Uncompressed strips have a size fixed by geometry, so declared byte counts are not even read.
  // This makes each payload exactly as long as the rows it fills, which the plain copies in
  // read_strips depend on.
  if (g.compression == COMPRESSION_NONE) {
    plan.counts = tiff_strip_byte_counts_by_geometry(g.rows_per_strip, g.height, g.row_bytes, offsets->size());
  } else if (auto declared = read_tiff_tag_values(dir, TAG_STRIP_BYTE_COUNTS); declared && !declared->empty()) {
    if (declared->size() != offsets->size())
      return fail<void>(CodecFault::malformed("TIFF strip offset and byte-count lengths differ"));
    plan.counts = std::move(*declared);
  } else {
    // Without usable declared counts, the lengths are taken from the gaps between the offsets.
    auto derived = tiff_strip_byte_counts_from_offsets(*offsets, g.first_ifd, data.size());
    if (!derived) return std::unexpected(std::move(derived).error());
    plan.counts = std::move(*derived);
  }
  plan.offsets = std::move(*offsets);
  return {};
}

// Both paths return a raster of `g.total` bytes and check the strips in the same order. They
// differ in how the raster is built: appended strip by strip under a controller, otherwise written
// in place at positions computed from the strip index.
CodecResult<PixelBytes> read_strips(std::span<const std::uint8_t> data, const TiffPlan& plan,
                                    LimitsController* controller) {
  const Geometry& g = plan.g;
  const std::vector<std::uint64_t>& offsets = plan.offsets;
  const std::vector<std::uint64_t>& counts = plan.counts;

  if (controller != nullptr) {
    // Metered: strip after strip, appended, with the checkpoints in order.
    PixelBytes raster;
    // Reserving the full size keeps the appends and resizes below from reallocating and copying
    // the strips already decoded.
    raster.reserve(static_cast<std::size_t>(g.total));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      MAVREL_CODEC_TRY(checkpoint(controller));
      const std::uint64_t offset = offsets[i];
      // A sum too large for 64 bits saturates instead of wrapping to a small value, so it still
      // fails the bounds check. Past that check, offset and count both lie within the input and
      // the narrowing casts lose nothing.
      const std::uint64_t end = saturating_add(offset, counts[i]);
      if (end > data.size()) return fail<PixelBytes>(CodecFault::need_more(end, "TIFF strip payload is out of bounds"));
      const auto payload = data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(counts[i]));
      if (g.compression == COMPRESSION_NONE) {
        MAVREL_CODEC_TRY(wrap(append_tiff_bytes(raster, payload, controller), offset, "tiff_strip"));
        continue;
      }
      const std::size_t start = raster.size();
      // The raster is grown before its data pointer is taken, as growing it afterwards could leave
      // `output` dangling. The span is made anew for each strip for the same reason.
      raster.resize(start + static_cast<std::size_t>(strip_rows(g, i) * g.row_bytes));
      const std::span<std::uint8_t> output(raster.data() + start, raster.size() - start);
      MAVREL_CODEC_TRY(wrap(decode_segment(g, payload, output, g.row_bytes, controller), offset, "tiff_strip"));
    }
    // Rows that no strip covers stay zero.
    raster.resize(static_cast<std::size_t>(g.total));
    return raster;
  }

  // Unmetered: every strip fills exactly its own rows (a shorter segment is
  // an error), so strip i lands at row i x rows per strip and the strips are
  // independent. Large images decode their strips on the pool; the fault
  // reported is that of the first failing strip, as in strip order. The
  // raster is allocated once without a fill: the strips write their rows
  // whole, and only the rows below the last strip are zeroed.
  PixelBytes raster = PixelBytes::uninit(static_cast<std::size_t>(g.total));
  // (offsets <= ceil(height / rows per strip), so the product stays below
  // height + rows per strip.)
  const std::uint64_t covered = std::min<std::uint64_t>(g.height, offsets.size() * g.rows_per_strip) * g.row_bytes;
  // With a height of 100, 32 rows per strip and only 2 strips, 64 rows are covered and the last 36
  // are cleared. Without this they would hold uninitialised memory.
  std::memset(raster.data() + covered, 0, static_cast<std::size_t>(g.total - covered));
  const auto strip = [&](std::size_t i) -> CodecResult<void> {
    const std::uint64_t offset = offsets[i];
    const std::uint64_t end = saturating_add(offset, counts[i]);
    if (end > data.size()) return fail<void>(CodecFault::need_more(end, "TIFF strip payload is out of bounds"));
    const auto payload = data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(counts[i]));
    // The destination depends on i alone and the strips' row ranges do not overlap, so this lambda
    // can run on several threads at once. The raster must keep its size until they have all
    // finished.
    const std::span<std::uint8_t> output(raster.data() + i * g.rows_per_strip * g.row_bytes,
                                         static_cast<std::size_t>(strip_rows(g, i) * g.row_bytes));
    if (g.compression == COMPRESSION_NONE) {
      // By geometry the payload is exactly the strip's rows.
      support::copy_bytes(output.data(), payload.data(), payload.size());
      return {};
    }
    return wrap(decode_segment(g, payload, output, g.row_bytes, nullptr), offset, "tiff_strip");
  };
  MAVREL_CODEC_TRY(for_each_segment(offsets.size(), std::uint64_t{g.width} * g.height, strip));
  return raster;
}

// Tiles are held to stricter rules than strips: the offsets and byte counts must both be present,
// and the number of offsets must match the grid exactly. No derived byte counts are tried.
CodecResult<void> plan_tiles(const TiffDirectory& dir, TiffPlan& plan) {
  const Geometry& g = plan.g;
  auto offsets = require_tag_values(read_tiff_tag_values(dir, TAG_TILE_OFFSETS), "TIFF tile offsets are missing");
  if (!offsets) return std::unexpected(std::move(offsets).error());
  auto counts = require_tag_values(read_tiff_tag_values(dir, TAG_TILE_BYTE_COUNTS), "TIFF tile byte counts are missing");
  if (!counts) return std::unexpected(std::move(counts).error());
  auto tile_width = checked_dimension(read_tiff_tag_scalar(dir, TAG_TILE_WIDTH), "TIFF tile width is missing");
  if (!tile_width) return std::unexpected(std::move(tile_width).error());
  auto tile_length = checked_dimension(read_tiff_tag_scalar(dir, TAG_TILE_LENGTH), "TIFF tile height is missing");
  if (!tile_length) return std::unexpected(std::move(tile_length).error());
  const std::uint64_t tw = *tile_width;
  const std::uint64_t tl = *tile_length;
  // Both values are divisors below and in read_tiles, so zero has to be refused before the grid is
  // computed.
  if (tw == 0 || tl == 0) return fail<void>(CodecFault::dimensions("TIFF tile dimensions must be nonzero"));
  // One tile is decompressed at a time into a buffer of its own size; a tile
  // is held to the pixel limit of a whole image so that a few header bytes
  // cannot ask for an unbounded buffer.
  if (tw * tl > 178'956'970)
    return fail<void>(CodecFault::dimensions("TIFF tile dimensions exceed Mavrel's decompression-bomb limit"));
  // Tile placement works in whole bytes, and `pixel_bytes` divides the bit depth by 8. Depths such
  // as 1 or 4 bits, which strips can carry, are therefore refused here.
  if (g.bits % 8 != 0) return fail<void>(CodecFault::malformed("TIFF tile sample width is invalid"));
  // Rounded up, so partial tiles at the right and bottom edges count. An image of 1000 x 600 with
  // tiles of 256 x 256 has 4 across and 3 down, and needs exactly 12 offsets.
  const std::uint64_t across = (g.width + tw - 1) / tw;
  const std::uint64_t down = (g.height + tl - 1) / tl;
  if (across * down != offsets->size())
    return fail<void>(CodecFault::malformed("TIFF tile offset count does not match its geometry"));
  // For 8-bit RGB this is 3 bytes, which gives a tile 256 pixels wide rows of 768 bytes, and
  // 196608 bytes in all when it is 256 rows high.
  const std::uint64_t pixel_bytes = g.bits / 8 * g.samples;
  const std::uint64_t tile_row_bytes = pixel_bytes * tw;
  const auto tile_bytes = support::checked_mul(tile_row_bytes, tl);
  if (!tile_bytes) return fail<void>(CodecFault::malformed("TIFF tile byte size overflows"));
  // Uncompressed tiles may have a byte-count list of another length, because read_tiles uses the
  // computed tile size for them and does not index `counts`.
  if (g.compression != COMPRESSION_NONE && counts->size() != offsets->size())
    return fail<void>(CodecFault::malformed("TIFF tile offset and byte-count lengths differ"));
  plan.offsets = std::move(*offsets);
  plan.counts = std::move(*counts);
  plan.tile_width = tw;
  plan.tile_length = tl;
  plan.across = across;
  plan.pixel_bytes = pixel_bytes;
  plan.tile_row_bytes = tile_row_bytes;
  plan.tile_bytes = *tile_bytes;
  return {};
}

// Tiles are stored at full size even where they overhang the image, so each is cut to the raster
// by a TilePlacement. Uncompressed tiles are copied straight from the input; the others go through
// a scratch buffer.
CodecResult<PixelBytes> read_tiles(std::span<const std::uint8_t> data, const TiffPlan& plan,
                                   LimitsController* controller) {
  const Geometry& g = plan.g;
  const std::vector<std::uint64_t>& offsets = plan.offsets;
  const std::vector<std::uint64_t>& counts = plan.counts;
  const std::uint64_t tw = plan.tile_width;
  const std::uint64_t tl = plan.tile_length;
  const std::uint64_t across = plan.across;
  const std::uint64_t pixel_bytes = plan.pixel_bytes;
  const std::uint64_t tile_row_bytes = plan.tile_row_bytes;
  const std::uint64_t tile_bytes = plan.tile_bytes;

  // Every byte of the raster lies in exactly one tile, and a tile's segment
  // either fills it or fails: the raster needs no fill.
  PixelBytes raster = PixelBytes::uninit(static_cast<std::size_t>(g.total));
  // Tiles cover disjoint parts of the raster, so without a controller large
  // images place them on the pool.
  const auto tile = [&](std::size_t t, LimitsController* meter) -> CodecResult<void> {
    const std::uint64_t offset = offsets[t];
    // An uncompressed tile must be present in full, padding included, whatever its declared byte
    // count says; a compressed one is read with its declared length.
    const std::uint64_t count = g.compression == COMPRESSION_NONE ? tile_bytes : counts[t];
    const std::uint64_t end = saturating_add(offset, count);
    if (end > data.size()) return fail<void>(CodecFault::need_more(end, "TIFF tile payload is out of bounds"));
    const auto payload = data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
    TilePlacement place;
    // In the 1000 x 600 example, tile 7 is in column 3 of tile row 1, so x0 is 768 and y0 is 256.
    const std::uint64_t x0 = (t % across) * tw;
    place.y0 = (t / across) * tl;
    place.x0_bytes = x0 * pixel_bytes;
    // Cuts the tile at the bottom edge: a tile in the last row of that example starts at row 512
    // and covers 88 rows. The grid check in plan_tiles keeps y0 below the height and x0 below the
    // width, so neither subtraction wraps.
    place.rows = std::min(g.height - place.y0, tl);
    place.row_bytes = std::min(g.width - x0, tw) * pixel_bytes;
    place.tile_row_bytes = tile_row_bytes;
    place.raster_row_bytes = g.row_bytes;
    if (g.compression == COMPRESSION_NONE)
      return wrap(copy_tiff_tile(raster, payload, place, meter), offset, "tiff_tile");
    const auto segment = [&]() -> CodecResult<void> {
      // The segment decodes to a whole tile, which may be larger than the part the raster takes,
      // so it cannot be decompressed in place. Each call owns its buffer because several tiles may
      // be decoded at the same time.
      Bytes scratch(static_cast<std::size_t>(tile_bytes));
      MAVREL_CODEC_TRY(decode_segment(g, payload, scratch, tile_row_bytes, meter));
      // The null controller means that this copy adds no checkpoints; those for a compressed tile
      // come from decode_segment. An uncompressed tile passes its controller to the copy instead,
      // the only work it has.
      return copy_tiff_tile(raster, scratch, place, nullptr);
    };
    return wrap(segment(), offset, "tiff_tile");
  };
  if (controller != nullptr) {
    for (std::size_t t = 0; t < offsets.size(); ++t) {
      MAVREL_CODEC_TRY(checkpoint(controller));
      MAVREL_CODEC_TRY(tile(t, controller));
    }
  } else {
    MAVREL_CODEC_TRY(for_each_segment(offsets.size(), std::uint64_t{g.width} * g.height,
                                      [&](std::size_t t) { return tile(t, nullptr); }));
  }
  return raster;
}

// Byte-order conversion of 16- or 32-bit samples to little-endian, in place.
template <class T>
CodecResult<void> samples_to_little_endian(PixelBytes& raster, std::uint32_t width, std::uint32_t height,
                                           ByteOrder order, LimitsController* controller) {
  // Little-endian rasters are returned unchanged and without a checkpoint, even when a controller
  // is given.
  if (order == ByteOrder::LittleEndian) return {};
  const std::size_t row = std::size_t{width} * sizeof(T);
  return walk_rows(height, width, controller, [&](std::uint32_t y, std::size_t first, std::size_t last) {
    std::uint8_t* p = raster.data() + y * row;
    // Reversing the bytes of a sample turns 12 34 56 78 into 78 56 34 12. Samples are handled as
    // bytes, so the raster needs no particular alignment.
    for (std::size_t x = first; x < last; ++x) std::reverse(p + x * sizeof(T), p + (x + 1) * sizeof(T));
  });
}

}  // namespace

// Row counts follow from the strip index alone: 100 rows in strips of 32 give 32, 32, 32 and 4
// rows, each multiplied by `row_bytes`.
std::vector<std::uint64_t> tiff_strip_byte_counts_by_geometry(std::uint64_t rows_per_strip, std::uint64_t height,
                                                              std::uint64_t row_bytes, std::uint64_t strip_count) {
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(strip_count));
  for (std::uint64_t i = 0; i < strip_count; ++i) {
    const auto first = support::checked_mul(i, rows_per_strip);
    // A strip that starts at or below the bottom edge, or whose first row overflows 64 bits, gets
    // a count of 0 instead of a wrapped subtraction.
    const std::uint64_t rows = (!first || *first >= height) ? 0 : std::min(rows_per_strip, height - *first);
    counts[static_cast<std::size_t>(i)] = rows * row_bytes;
  }
  return counts;
}

// Treats each strip as running up to the next offset, so the counts may include unused bytes
// between strips. This presumes strips stored in ascending order; two equal offsets are allowed
// and give the first a count of 0.
CodecResult<std::vector<std::uint64_t>> tiff_strip_byte_counts_from_offsets(std::span<const std::uint64_t> offsets,
                                                                            std::uint64_t first_directory_offset,
                                                                            std::uint64_t input_length) {
  std::vector<std::uint64_t> counts(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::uint64_t end;
    if (i + 1 < offsets.size())
      end = offsets[i + 1];
    else
      end = offsets[i] < first_directory_offset ? first_directory_offset : input_length;
    if (end < offsets[i])
      return std::unexpected(CodecFault::malformed("TIFF strip offsets are not monotonic"));
    counts[i] = end - offsets[i];
  }
  return counts;
}

// Spreads packed samples to one byte each without scaling, so the result serves as palette indices
// directly and as grey only after scaling. `bits` must be 1, 2, 4 or 8: each sample is read from a
// single byte, and other widths would straddle two.
CodecResult<PixelBytes> unpack_tiff_samples(std::span<const std::uint8_t> raster, std::uint32_t width,
                                            std::uint32_t height, unsigned bits, LimitsController* controller) {
  if (bits == 8) return PixelBytes(support::ByteBuffer(raster.begin(), raster.end()));
  // Source rows are padded to whole bytes, so each starts on a byte boundary: 5 samples of 2 bits
  // take 2 bytes. The output has no padding.
  const std::size_t row_bytes = (std::size_t{width} * bits + 7) / 8;
  // Every sample of every row is written below.
  PixelBytes out = PixelBytes::uninit(std::size_t{width} * height);
  const unsigned mask = (1u << bits) - 1;
  MAVREL_CODEC_TRY(walk_rows(height, width, controller, [&](std::uint32_t y, std::size_t first, std::size_t last) {
    const std::uint8_t* src = raster.data() + y * row_bytes;
    std::uint8_t* dst = out.data() + std::size_t{y} * width;
    for (std::size_t x = first; x < last; ++x) {
      const std::size_t bit = x * bits;
      // The first sample sits in the highest bits. With 4-bit samples, x = 2 starts at bit 8 and
      // is byte 1 shifted right by 4, while x = 3 starts at bit 12 and is the same byte shifted by
      // 0.
      dst[x] = static_cast<std::uint8_t>((src[bit / 8] >> (8 - bits - bit % 8)) & mask);
    }
  }));
  return out;
}

// Owns `raster` by value, so it can convert in place and move the buffer into the image; only
// packed grey and packed palette indices need a second buffer. The raster must hold `height` rows
// in the packing that `kind` and `parameter` describe.
CodecResult<DecodedImage> decode_tiff_image(std::uint32_t width, std::uint32_t height, PixelBytes raster,
                                            TiffLayoutKind kind, std::uint8_t parameter, ByteOrder byte_order,
                                            std::optional<IndexedPalette> palette,
                                            std::optional<AlphaKind> transparency, LimitsController* controller) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  // Records the byte order of the file, not of the pixels: 16- and 32-bit samples are converted to
  // little-endian below and this field keeps its value.
  image.byte_order = byte_order;
  image.transparency = transparency;
  // `parameter` has two meanings. The Gray1, Gray2, Gray4 and Gray8 cases read it as this flag,
  // whereas Palette reads it as the index width in bits, so a 1-bit palette image also sets the
  // flag but does not use it.
  const bool white_is_zero = parameter == 1;
  const auto set = [&](CodecColorType type, PixelLayout layout) {
    image.color_type = type;
    image.layout = layout;
  };
  switch (kind) {
    case TiffLayoutKind::Gray1: {
      set(CodecColorType::L8, PixelLayout::L1);
      if (white_is_zero) {
        const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
        // Keeps the used bits of a row's last byte. A width of 10 leaves 2 of them, and 0xFF << 6
        // cut to a byte is 0xC0; a width divisible by 8 uses the whole byte, hence 0xFF.
        const auto tail = static_cast<std::uint8_t>(width % 8 == 0 ? 0xFF : 0xFF << (8 - width % 8));
        MAVREL_CODEC_TRY(walk_rows(height, row_bytes, controller, [&](std::uint32_t y, std::size_t first, std::size_t last) {
          std::uint8_t* row = raster.data() + y * row_bytes;
          for (std::size_t i = first; i < last; ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
          // Inversion turns zero padding bits into ones, so they are cleared afterwards. Only the
          // piece that reaches the end of the row may do this, once its last byte has been
          // inverted.
          if (last == row_bytes) row[row_bytes - 1] &= tail;
        }));
      }
      image.pixels = std::move(raster);
      break;
    }
    case TiffLayoutKind::Gray2:
    case TiffLayoutKind::Gray4: {
      set(CodecColorType::L8, PixelLayout::L8);
      const unsigned bits = kind == TiffLayoutKind::Gray2 ? 2 : 4;
      auto samples = unpack_tiff_samples(raster, width, height, bits, controller);
      if (!samples) return std::unexpected(std::move(samples).error());
      const unsigned top = (1u << bits) - 1;
      const std::uint8_t flip = white_is_zero ? 0xFF : 0x00;
      // Scales to the full 8-bit range, exactly, since 255 is divisible by both 3 and 15: a 2-bit
      // 1 becomes 85 and a 4-bit 7 becomes 119. The XOR with 0xFF equals 255 minus the value, so
      // with white as zero the 85 becomes 170.
      MAVREL_CODEC_TRY(walk_rows(height, width, controller, [&](std::uint32_t y, std::size_t first, std::size_t last) {
        std::uint8_t* row = samples->data() + std::size_t{y} * width;
        for (std::size_t x = first; x < last; ++x) row[x] = static_cast<std::uint8_t>((row[x] * 255u / top) ^ flip);
      }));
      image.pixels = std::move(*samples);
      break;
    }
    case TiffLayoutKind::Gray8:
      set(CodecColorType::L8, PixelLayout::L8);
      if (white_is_zero) {
        MAVREL_CODEC_TRY(walk_rows(height, width, controller, [&](std::uint32_t y, std::size_t first, std::size_t last) {
          std::uint8_t* row = raster.data() + std::size_t{y} * width;
          for (std::size_t x = first; x < last; ++x) row[x] = static_cast<std::uint8_t>(255 - row[x]);
        }));
      }
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::Gray16:
      set(CodecColorType::L16, PixelLayout::L16);
      MAVREL_CODEC_TRY(samples_to_little_endian<std::uint16_t>(raster, width, height, byte_order, controller));
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::Gray32Int:
      set(CodecColorType::L32I, PixelLayout::I32);
      MAVREL_CODEC_TRY(samples_to_little_endian<std::uint32_t>(raster, width, height, byte_order, controller));
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::Gray32Float:
      set(CodecColorType::L32F, PixelLayout::F32);
      MAVREL_CODEC_TRY(samples_to_little_endian<std::uint32_t>(raster, width, height, byte_order, controller));
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::GrayAlpha:
      set(CodecColorType::La8, PixelLayout::La8);
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::Rgb:
    case TiffLayoutKind::YCbCr:
      // YCbCr samples are kept as stored, without colour conversion.
      set(CodecColorType::Rgb8, PixelLayout::Rgb8);
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::Rgba:
      set(CodecColorType::Rgba8, PixelLayout::Rgba8);
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::Cmyk:
      set(CodecColorType::Cmyk8, PixelLayout::Cmyk8);
      image.pixels = std::move(raster);
      break;
    case TiffLayoutKind::Palette: {
      set(CodecColorType::L8, PixelLayout::P8);
      // Indices of 8 bits already take one byte each and the raster is moved without a copy;
      // narrower ones are unpacked but keep their values, as they address palette entries.
      if (parameter == 8) {
        image.pixels = std::move(raster);
      } else {
        auto indices = unpack_tiff_samples(raster, width, height, parameter, controller);
        if (!indices) return std::unexpected(std::move(indices).error());
        image.pixels = std::move(*indices);
      }
      image.palette = std::move(palette);
      break;
    }
  }
  return image;
}

namespace {

// Shared by check_tiff_directory and decode_tiff, so both refuse a directory with the same fault.
// When several fields are bad, the order of the steps decides which fault is reported, so moving a
// check changes results.
CodecResult<TiffPlan> plan_tiff(std::span<const std::uint8_t> data, std::uint64_t first_ifd, ByteOrder byte_order,
                                const TiffDirectory& dir) {
  MAVREL_CODEC_TRY(check_organisation_field_types(dir));
  auto dims = check_tiff_dimensions(dir);
  if (!dims) return std::unexpected(std::move(dims).error());

  TiffPlan plan;
  Geometry& g = plan.g;
  g.width = dims->width;
  g.height = dims->height;
  g.first_ifd = first_ifd;
  g.byte_order = byte_order;
  g.samples = read_tiff_tag_or(dir, TAG_SAMPLES_PER_PIXEL, 1);
  const std::vector<std::uint64_t> bits =
      read_tiff_tag_values(dir, TAG_BITS_PER_SAMPLE).value_or(std::vector<std::uint64_t>{1});
  // One depth has to serve all samples, so a list such as 8, 8, 16 is refused. The length of the
  // list is not compared with the number of samples; a missing tag counts as a single value of 1.
  if (bits.empty() || std::any_of(bits.begin(), bits.end(), [&](std::uint64_t b) { return b != bits[0]; }))
    return fail<TiffPlan>(CodecFault::malformed("TIFF bits-per-sample values are invalid"));
  if (bits[0] >= 256)
    return fail<TiffPlan>(CodecFault::malformed("TIFF bit depth exceeds format limits: " + std::to_string(bits[0])));
  g.bits = bits[0];
  g.compression = read_tiff_tag_or(dir, TAG_COMPRESSION, COMPRESSION_NONE);
  const std::uint64_t photometric = read_tiff_tag_or(dir, TAG_PHOTOMETRIC, 1);
  // Without the tag the whole image is one strip.
  g.rows_per_strip = read_tiff_tag_or(dir, TAG_ROWS_PER_STRIP, g.height);
  g.predictor = read_tiff_tag_or(dir, TAG_PREDICTOR, 1);
  const std::uint64_t planar = read_tiff_tag_or(dir, TAG_PLANAR_CONFIGURATION, 1);
  const std::uint64_t sample_format = read_tiff_tag_or(dir, TAG_SAMPLE_FORMAT, 1);
  const auto color_map = read_tiff_tag_values(dir, TAG_COLOR_MAP);

  // Must come before plan_strips, which divides by this value. It applies to tiled images as well.
  if (g.rows_per_strip == 0) return fail<TiffPlan>(CodecFault::dimensions("TIFF rows per strip must be nonzero"));
  // Only planar configuration 1, with the samples of a pixel stored together, goes further; the
  // row and pixel sizes below are computed for that arrangement.
  if ((g.predictor != 1 && g.predictor != 2) || g.samples == 0 || planar != 1)
    return fail<TiffPlan>(CodecFault::malformed("TIFF sample, strip, planar, or predictor fields are invalid"));

  // A view into `color_map`, which therefore has to stay alive and unchanged until
  // tiff_pixel_layout has returned.
  std::optional<std::span<const std::uint64_t>> map_values;
  if (color_map) map_values = std::span<const std::uint64_t>(*color_map);
  auto layout = tiff_pixel_layout(photometric, g.samples, g.bits, sample_format, map_values);
  if (!layout) return std::unexpected(std::move(layout).error());
  plan.layout = std::move(*layout);
  // Any other value, or a missing tag, leaves `transparency` empty, even if the layout has a
  // fourth sample.
  if (const auto extra = read_tiff_tag_scalar(dir, TAG_EXTRA_SAMPLES)) {
    if (*extra == 1) plan.transparency = AlphaKind::Associated;
    if (*extra == 2) plan.transparency = AlphaKind::Unassociated;
  }
  // The layouts accepted above have at most 4 samples of at most 32 bits, so
  // neither product can overflow.
  g.row_bytes = (g.samples * g.bits * g.width + 7) / 8;
  g.total = g.row_bytes * g.height;

  // Either tag is enough to choose tiles. If the other is missing, plan_tiles refuses the file;
  // there is no return to strips.
  plan.tiled = find_tiff_entry(dir, TAG_TILE_OFFSETS) != nullptr || find_tiff_entry(dir, TAG_TILE_BYTE_COUNTS) != nullptr;
  // Runs last because both planners read the finished Geometry through `plan.g`.
  MAVREL_CODEC_TRY(plan.tiled ? plan_tiles(dir, plan) : plan_strips(dir, data, plan));
  return plan;
}

}  // namespace

// Makes the full plan and discards it, so it gives the directory's refusals without decompressing
// anything. Segments that lie outside the input are not noticed here; read_strips and read_tiles
// check that.
CodecResult<void> check_tiff_directory(std::span<const std::uint8_t> data, std::uint64_t first_ifd,
                                       ByteOrder byte_order, const TiffDirectory& dir) {
  auto plan = plan_tiff(data, first_ifd, byte_order, dir);
  if (!plan) return std::unexpected(std::move(plan).error());
  return {};
}

// Runs header, directory, plan, raster and pixel conversion in that order, each ending the decode
// at its first fault. The plan comes before the raster so that dimensions and layout are accepted
// before memory of the image's size is requested.
CodecResult<DispatchedImage> decode_tiff(std::span<const std::uint8_t> data, LimitsController* controller) {
  MAVREL_CODEC_TRY(checkpoint(controller));
  auto header = read_tiff_header(data);
  if (!header) return std::unexpected(std::move(header).error());
  MAVREL_CODEC_TRY(checkpoint(controller));
  const std::uint64_t first_ifd = header->first_ifd_offset;
  auto directory = wrap(read_tiff_ifd(data, first_ifd, header->byte_order), first_ifd, "tiff_ifd");
  if (!directory) return std::unexpected(std::move(directory).error());
  const TiffDirectory& dir = *directory;

  auto plan = plan_tiff(data, first_ifd, header->byte_order, dir);
  if (!plan) return std::unexpected(std::move(plan).error());
  // A reference into `plan`, which has to outlive the conversion below; moving the palette out of
  // the plan leaves these values intact.
  const Geometry& g = plan->g;
  auto raster = plan->tiled ? read_tiles(data, *plan, controller) : read_strips(data, *plan, controller);
  if (!raster) return std::unexpected(std::move(raster).error());

  auto image = decode_tiff_image(g.width, g.height, std::move(*raster), plan->layout.kind, plan->layout.parameter,
                                 g.byte_order, std::move(plan->layout.palette), plan->transparency, controller);
  if (!image) return std::unexpected(std::move(image).error());
  image->unrecognised_segments = std::move(directory->extra_records);
  image->kept_segments = std::move(directory->metadata_records);
  return DispatchedImage{std::move(*image), tiff_directory_end(dir, first_ifd), {}};
}

}  // namespace mavrel::codecs::tiff
