// The metadata walk of JPEG (metadata measurement, codecs/measure.hpp).
#include "codecs/jpeg/inspect.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "codecs/jpeg/decode/parser.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::jpeg {

// The marker structure up to the end of the last scan, minus the
// entropy-coded data of every scan.
CodecResult<std::uint64_t> measure_jpeg(std::span<const std::uint8_t> input) {
  auto parsed = jpeg::parse_jpeg_markers(input);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  std::uint64_t entropy = 0;
  for (const jpeg::JpegScan& scan : parsed->scans)
    entropy = support::saturating_add(entropy, support::saturating_sub(scan.data_end, scan.data_start));
  const std::uint64_t last_end = parsed->scans.empty() ? parsed->end : parsed->scans.back().data_end;
  return support::saturating_sub(support::saturating_add<std::uint64_t>(last_end, 2), entropy);
}

}  // namespace mavrel::codecs::jpeg
