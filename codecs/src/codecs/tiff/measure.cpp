// The metadata walk of TIFF (metadata measurement, codecs/measure.hpp).
#include "codecs/tiff/inspect.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>

#include "codecs/tiff/directory.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::tiff {

// Every directory of the chain and the strips or tiles it declares: the
// larger of the last directory's end and the end of the image data, minus the
// image data.
CodecResult<std::uint64_t> measure_tiff(std::span<const std::uint8_t> input) {
  auto header = tiff::read_tiff_header(input);
  if (!header) return std::unexpected(std::move(header).error());
  if (header->first_ifd_offset == 0)
    return std::unexpected(CodecFault::malformed("TIFF contains no image directory"));
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t image_data = 0;
  std::uint64_t data_end = 0;
  std::uint64_t directory_end = 0;
  for (std::uint64_t d = header->first_ifd_offset; d != 0;) {
    if (!visited.insert(d).second) break;
    auto dir = tiff::read_tiff_ifd(input, d, header->byte_order, tiff::TiffRecords::Skip);
    if (!dir) return std::unexpected(CodecFault::at(std::move(dir).error(), d, "tiff_ifd"));
    static constexpr std::uint16_t PAIRS[2][2] = {{tiff::TAG_STRIP_OFFSETS, tiff::TAG_STRIP_BYTE_COUNTS},
                                                  {tiff::TAG_TILE_OFFSETS, tiff::TAG_TILE_BYTE_COUNTS}};
    for (const auto& pair : PAIRS) {
      const auto offsets = tiff::read_tiff_tag_values(*dir, pair[0]);
      const auto counts = tiff::read_tiff_tag_values(*dir, pair[1]);
      if (!offsets || !counts || offsets->empty() || offsets->size() != counts->size()) continue;
      for (std::size_t i = 0; i < offsets->size(); ++i) {
        image_data = support::saturating_add(image_data, (*counts)[i]);
        data_end = std::max(data_end, support::saturating_add((*offsets)[i], (*counts)[i]));
      }
    }
    directory_end = tiff::tiff_directory_end(*dir, d);
    d = dir->next_ifd_offset;
  }
  return support::saturating_sub(std::max(directory_end, data_end), image_data);
}

}  // namespace mavrel::codecs::tiff
