// The TIFF probe.
#include "codecs/tiff/inspect.hpp"

#include <algorithm>

#include "codecs/inspect.hpp"
#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/directory.hpp"

namespace mavrel::codecs::tiff {

namespace {

// The table is indexed by the enumerator's number, so its order must follow TiffLayoutKind and a
// new kind needs an entry here. Gray2 and Gray4 are reported as L8, and YCbCr as Rgb8.
PixelLayout record_layout(TiffLayoutKind kind) {
  static constexpr PixelLayout LAYOUTS[] = {
      PixelLayout::L1,  PixelLayout::L8,   PixelLayout::L8,    PixelLayout::L8, PixelLayout::L16,
      PixelLayout::La8, PixelLayout::I32,  PixelLayout::F32,   PixelLayout::Rgb8, PixelLayout::Rgba8,
      PixelLayout::P8,  PixelLayout::Cmyk8, PixelLayout::Rgb8};
  return LAYOUTS[static_cast<std::size_t>(kind)];
}

}  // namespace

// The first check that fails decides the error, and the record is filled only after all of them
// have passed.
CodecResult<CoreImageInfo> inspect_tiff(std::span<const std::uint8_t> data) {
  auto header = read_tiff_header(data);
  if (!header) return std::unexpected(std::move(header).error());
  // Skipping the records avoids copying values the probe does not use, but leaves the bound on
  // their total size to the tiff_records_fit_input call below.
  auto dir = read_tiff_ifd(data, header->first_ifd_offset, header->byte_order, TiffRecords::Skip);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto dims = check_tiff_dimensions(*dir);
  if (!dims) return std::unexpected(std::move(dims).error());

  const std::uint64_t compression = read_tiff_tag_or(*dir, TAG_COMPRESSION, COMPRESSION_NONE);
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW && compression != COMPRESSION_DEFLATE &&
      compression != COMPRESSION_PACKBITS && compression != COMPRESSION_DEFLATE_OLD)
    return fail<CoreImageInfo>(CodecFault::malformed("unsupported TIFF compression tag"));

  // Refuses only an entry that is present but holds no value; a missing one passes here and is
  // dealt with next.
  for (std::uint16_t tag : {TAG_STRIP_OFFSETS, TAG_TILE_OFFSETS}) {
    const auto values = read_tiff_tag_values(*dir, tag);
    if (values && values->empty())
      return fail<CoreImageInfo>(CodecFault::malformed("TIFF strip or tile offsets are empty"));
  }
  // tiff_field_type finds an entry of any type, so either tile tag alone makes the file count as
  // tiled. Strip offsets are then not required, but both tile sides are.
  if (tiff_field_type(*dir, TAG_TILE_OFFSETS) || tiff_field_type(*dir, TAG_TILE_BYTE_COUNTS)) {
    if (!read_tiff_tag_scalar(*dir, TAG_TILE_WIDTH) || !read_tiff_tag_scalar(*dir, TAG_TILE_LENGTH))
      return fail<CoreImageInfo>(CodecFault::dimensions("TIFF tile dimensions are missing"));
  } else if (!tiff_field_type(*dir, TAG_STRIP_OFFSETS)) {
    return fail<CoreImageInfo>(CodecFault::malformed("TIFF strip offsets are missing"));
  }

  const std::uint64_t samples = read_tiff_tag_or(*dir, TAG_SAMPLES_PER_PIXEL, 1);
  // A missing tag stands for a single depth of 1, TIFF's default.
  const std::vector<std::uint64_t> bits =
      read_tiff_tag_values(*dir, TAG_BITS_PER_SAMPLE).value_or(std::vector<std::uint64_t>{1});
  // Depths of 8, 8, 8 pass and 5, 6, 5 are refused. Ruling out an empty list also makes the later
  // uses of bits[0] valid.
  if (bits.empty() || std::any_of(bits.begin(), bits.end(), [&](std::uint64_t b) { return b != bits[0]; }))
    return fail<CoreImageInfo>(CodecFault::malformed("invalid TIFF bits-per-sample values"));

  const std::uint64_t photometric = read_tiff_tag_or(*dir, TAG_PHOTOMETRIC, 1);
  const std::uint64_t sample_format = read_tiff_tag_or(*dir, TAG_SAMPLE_FORMAT, 1);
  const auto color_map = read_tiff_tag_values(*dir, TAG_COLOR_MAP);
  std::optional<std::span<const std::uint64_t>> map_values;
  // A view into `color_map`, which must outlive the tiff_pixel_layout call.
  if (color_map) map_values = std::span<const std::uint64_t>(*color_map);
  auto layout = tiff_pixel_layout(photometric, samples, bits[0], sample_format, map_values);
  if (!layout) return std::unexpected(std::move(layout).error());

  // A file opens only when the decoder will find what it needs in it: the
  // decoder's own checks of the directory, and the bound on the records its
  // reading of the directory copies.
  MAVREL_CODEC_TRY(check_tiff_directory(data, header->first_ifd_offset, header->byte_order, *dir));
  MAVREL_CODEC_TRY(tiff_records_fit_input(*dir));

  const TiffDirectoryCount pages = count_tiff_directories(data, header->first_ifd_offset, header->byte_order);

  CoreImageInfo record = probe_record(ImageFormat::Tiff);
  record.palette = std::move(layout->palette);
  record.byte_order = header->byte_order;
  // Values other than 1 and 2 leave the transparency as probe_record set it.
  if (const auto extra = read_tiff_tag_scalar(*dir, TAG_EXTRA_SAMPLES)) {
    if (*extra == 1) record.transparency = AlphaKind::Associated;
    if (*extra == 2) record.transparency = AlphaKind::Unassociated;
  }
  // The count is given only for a chain walked to its end. If the third directory is unreadable,
  // the walk counts 3 but is incomplete: the frame count stays empty, while `animated` is still
  // true.
  record.frame_count = pages.complete ? std::optional<std::uint32_t>(pages.count) : std::nullopt;
  record.complete = pages.complete;
  record.width = dims->width;
  record.height = dims->height;
  record.animated = pages.count >= 2;
  record.layout = record_layout(layout->kind);
  // The depth stored in the file, not that of the reported layout: a Gray2 image has layout L8 and
  // bit depth 2.
  record.bit_depth = static_cast<std::uint8_t>(bits[0]);
  return record;
}

}  // namespace mavrel::codecs::tiff
