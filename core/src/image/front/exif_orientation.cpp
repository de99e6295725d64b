/*
 * Reads the orientation out of an EXIF block, turns the image upright by it and takes the entry
 * out of the block. The two block functions both start from first_directory, which does the bounds
 * checks and hands on a Directory; the helpers that take one index into it without checking again.
 * exif_transpose chains them: orientation, transpose name, rewritten block, transposed and
 * computed pixels, and last the new block stored on the result.
 */
#include "image/front/exif_orientation.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "image/front/imageops_args.hpp"
#include "image/load.hpp"
#include "image/raw.hpp"
#include "support/byte_order.hpp"

namespace mavrel::image {
namespace {

constexpr std::array<std::uint8_t, 6> EXIF_MARKER = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint16_t ORIENTATION_TAG = 274;
constexpr std::size_t ENTRY_SIZE = 12;

// The TIFF structure of a block and its first directory.
struct Directory {
  std::size_t marker = 0;                // 6 when the block has the marker, else 0
  std::span<const std::uint8_t> tiff;    // the structure after the marker
  bool little_endian = true;
  std::size_t offset = 0;                // of the directory, in the structure
  std::uint16_t count = 0;               // entries it announces
  std::size_t complete = 0;              // entries that lie wholly within the structure
  // Counts the announced entries, not the complete ones, so it can lie past the end of the
  // structure; with offset 8 and count 3 it is 8 + 2 + 36 = 46.
  std::size_t table_end() const { return offset + 2 + ENTRY_SIZE * count; }
};

// Each check guards the reads after it: 8 bytes cover the marker comparison and the TIFF header,
// and a block with the marker needs 14. The directory offset must leave room for the two count
// bytes, compared by subtraction so that nothing can wrap.
std::optional<Directory> first_directory(std::span<const std::uint8_t> block) {
  if (block.size() < 8) return std::nullopt;
  Directory d;
  if (std::equal(EXIF_MARKER.begin(), EXIF_MARKER.end(), block.begin())) {
    d.marker = EXIF_MARKER.size();
    if (block.size() - d.marker < 8) return std::nullopt;
  }
  d.tiff = block.subspan(d.marker);
  const auto t = d.tiff;
  if (t[0] != t[1] || (t[0] != 'I' && t[0] != 'M')) return std::nullopt;
  d.little_endian = t[0] == 'I';
  if (support::load_u16(t.data() + 2, d.little_endian) != 42) return std::nullopt;
  d.offset = support::load_u32(t.data() + 4, d.little_endian);
  if (d.offset > t.size() || t.size() - d.offset < 2) return std::nullopt;
  d.count = support::load_u16(t.data() + d.offset, d.little_endian);
  if (d.count == 0) return std::nullopt;
  // A structure of 50 bytes with its directory at 8 has 40 bytes after the count, so at most 3
  // entries are complete even if 5 are announced.
  d.complete = std::min<std::size_t>(d.count, (t.size() - d.offset - 2) / ENTRY_SIZE);
  return d;
}

std::span<const std::uint8_t> entries_of(const Directory& d) {
  return d.tiff.subspan(d.offset + 2, ENTRY_SIZE * d.complete);
}

std::optional<std::uint16_t> orientation_of(const Directory& d) {
  const auto entries = entries_of(d);
  for (std::size_t i = 0; i < d.complete; ++i) {
    const std::uint8_t* e = entries.data() + ENTRY_SIZE * i;
    // The tag sits at byte 0 of the entry and the value field at byte 8, both inside its 12 bytes.
    // The search stops at the first match, whatever its value.
    if (support::load_u16(e, d.little_endian) == ORIENTATION_TAG) return support::load_u16(e + 8, d.little_endian);
  }
  return std::nullopt;
}

// The transpose that makes an image of this orientation upright.
std::optional<std::string_view> upright_method(std::uint16_t orientation) {
  switch (orientation) {
    case 2: return "FLIP_LEFT_RIGHT";
    case 3: return "ROTATE_180";
    case 4: return "FLIP_TOP_BOTTOM";
    case 5: return "TRANSPOSE";
    case 6: return "ROTATE_270";
    case 7: return "TRANSVERSE";
    case 8: return "ROTATE_90";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> block) {
  auto d = first_directory(block);
  if (!d) return std::nullopt;
  return orientation_of(*d);
}

std::optional<Bytes> exif_without_orientation(std::span<const std::uint8_t> block) {
  auto found = first_directory(block);
  if (!found) return std::nullopt;
  const Directory& d = *found;
  const auto kept = exif_entries_without_orientation(ExifEntryCursor{entries_of(d), d.little_endian});
  const std::size_t removed = d.complete - kept.size();

  Bytes out;
  out.reserve(block.size());
  out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(d.marker + d.offset));
  std::array<std::uint8_t, 2> count{};
  support::store_u16(count.data(), static_cast<std::uint16_t>(kept.size()), d.little_endian);
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& e : kept) out.insert(out.end(), e.begin(), e.end());

  // Compared with the announced count: when the table fits, complete equals count and the tail
  // below starts right after the last entry.
  if (d.table_end() > d.tiff.size()) {
    append_zero_bytes(out, 4);  // the directory was cut off: no next directory
    return out;
  }
  const auto tail = d.tiff.subspan(d.table_end());
  if (tail.size() < 4) {
    out.insert(out.end(), tail.begin(), tail.end());
    append_zero_bytes(out, 4 - tail.size());
    return out;
  }
  // The next-directory offset, then the removed entries' room, so that all
  // that follows keeps its offset.
  out.insert(out.end(), tail.begin(), tail.begin() + 4);
  // With a directory at 8 and one of 3 entries removed, the next-directory offset moves from 46 to
  // 34, zeros fill 38 to 49, and the data that began at 50 still begins there.
  append_zero_bytes(out, ENTRY_SIZE * removed);
  out.insert(out.end(), tail.begin() + 4, tail.end());
  return out;
}

CoreResult<std::optional<CoreImage>> exif_transpose(const CoreImage& image) {
  const Bytes block = image.exif();
  const auto orientation = exif_orientation(block);
  const auto method = orientation ? upright_method(*orientation) : std::nullopt;
  // A missing entry, 1, and values above 8 all end here, before the block is rewritten or a pixel
  // is touched.
  if (!method) return std::optional<CoreImage>{};
  auto rewritten = exif_without_orientation(block);
  auto upright = transpose_by_method_name(image, *method);
  if (!upright) return std::unexpected(std::move(upright.error()));
  // The pixels must be computed before the visit, because the block is stored just on the Native
  // and Indexed forms.
  if (auto ok = load_in_place(*upright); !ok) return std::unexpected(std::move(ok.error()));
  std::visit(
      [&](auto& form) {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, CoreImage::Native> || std::is_same_v<F, CoreImage::Indexed>) {
          form.exif = std::move(rewritten);
        }
      },
      upright->form());
  return std::optional<CoreImage>{std::move(*upright)};
}

}  // namespace mavrel::image
