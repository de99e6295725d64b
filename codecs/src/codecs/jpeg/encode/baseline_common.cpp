/*
 * Turns the encode options into the opening bytes of a one-pass JPEG file. A caller first gets the
 * restart interval in MCUs, which can fail before any output exists, then sizes the output buffer
 * and appends the markers from SOI to SOS. The same interval goes into the header and into the
 * caller's scan coding, so both agree on where restarts fall.
 */
#include "codecs/jpeg/encode/baseline_internal.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::jpeg::baseline {

// The option counts MCU rows: 3 with 13 MCUs per row gives 39. Zero means no restarts, and a
// product that overflows or passes the 16-bit DRI field is an error.
CodecResult<std::uint16_t> restart_interval_mcus(const JpegEncodeOptions& options, std::uint64_t mcus_per_row) {
  if (!options.restart_interval || *options.restart_interval == 0) return std::uint16_t{0};
  const auto mcus = support::checked_mul<std::uint64_t>(*options.restart_interval, mcus_per_row);
  if (!mcus || *mcus > 65535) return std::unexpected(CodecFault::parameter("JPEG restart interval exceeds 65535 MCUs"));
  return static_cast<std::uint16_t>(*mcus);
}

std::size_t reserve_size(std::uint64_t factor, std::uint64_t width, std::uint64_t height, std::uint64_t extra) {
  const std::uint64_t bytes = support::saturating_add(
      support::saturating_mul(support::saturating_mul(factor, width), height), extra);
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::uint64_t{1} << 40));
}

CodecResult<void> write_baseline_header(support::FileBytes& out, HeaderKind kind, std::uint64_t width,
                                        std::uint64_t height, const QuantTableList& tables,
                                        const JpegEncodeOptions& options, std::span<const FrameComponentSpec> frame,
                                        std::span<const ScanComponentSpec> scan, std::uint16_t restart_interval) {
  write_soi(out);
  if (kind == HeaderKind::Cmyk) {
    write_adobe_app14(out);
  } else {
    write_jfif_app0(out);
  }
  if (options.exif) MAVREL_CODEC_TRY(write_exif_app1(out, *options.exif));
  write_dqt(out, 0, tables.at(0));
  // Grey and CMYK components all refer to table 0, so table 1 goes out just for colour.
  if (kind == HeaderKind::Colour) write_dqt(out, 1, tables.at(1));
  write_sof(out, SOF0_BASELINE, width, height, frame);
  const HuffmanSpec dc_luma = dc_luminance_spec(), ac_luma = ac_luminance_spec();
  write_dht(out, 0, 0, dc_luma.bits, dc_luma.huffval);
  write_dht(out, 1, 0, ac_luma.bits, ac_luma.huffval);
  if (kind == HeaderKind::Colour) {
    const HuffmanSpec dc_chroma = dc_chrominance_spec(), ac_chroma = ac_chrominance_spec();
    write_dht(out, 0, 1, dc_chroma.bits, dc_chroma.huffval);
    write_dht(out, 1, 1, ac_chroma.bits, ac_chroma.huffval);
  }
  if (restart_interval != 0) write_dri(out, restart_interval);
  write_sos(out, scan, 0, 63, 0, 0);
  return {};
}

}  // namespace mavrel::codecs::jpeg::baseline
