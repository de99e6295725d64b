#include "image/exif.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "support/byte_order.hpp"

namespace mavrel::image {

std::vector<std::uint8_t> jpeg_exif_block(std::span<const std::uint8_t> file) {
  const std::size_t len = file.size();
  if (len < 6 || file[0] != 0xFF || file[1] != 0xD8) return {};

  constexpr std::array<std::uint8_t, 6> EXIF_HEADER = {'E', 'x', 'i', 'f', 0, 0};
  std::size_t p = 2;
  // A segment's data starts four bytes after its marker; stop once even that
  // start lies beyond the file.
  while (p + 4 <= len) {
    if (file[p] != 0xFF) {
      ++p;
      continue;
    }
    const std::uint8_t m = file[p + 1];
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      p += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return {};  // end of image, start of scan
    const std::size_t seg_len = support::load_be16(file.data() + p + 2);
    if (seg_len < 2 || p + 2 + seg_len > len) return {};
    if (m != 0xE1) {
      p += 2 + seg_len;
      continue;
    }
    // The first APP1 segment decides.
    const auto data = file.subspan(p + 4, seg_len - 2);
    if (data.size() < 7 || !std::equal(EXIF_HEADER.begin(), EXIF_HEADER.end(), data.begin())) return {};
    return {data.begin(), data.end()};
  }
  return {};
}

}  // namespace mavrel::image
