/*
 * Turns colours and sample values into stored bytes and writes them to an image record, for one
 * pixel or for a run of pixels. A single value first goes through palette resolution, which may
 * replace a colour by an index and extend the record's palette, and is then routed by mode name.
 * Writes take one of two routes: an operation appended to the record, which replaces the record by
 * the result, or samples changed in place once the record is loaded and its pixels are unshared.
 * Palette changes must reach the record along with the index that relies on them, and bounds are
 * checked before an operation is appended for a pixel. Failures travel back as error values
 * through the result type.
 */
#include "lib/image_pixels_core.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "compute/materialized.hpp"
#include "image/bands.hpp"
#include "image/load.hpp"
#include "image/modes/mode_family.hpp"
#include "image/op_mode.hpp"
#include "image/raw.hpp"
#include "image/front/color_ops.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::bindings::pixels {

namespace color = image::color_ops;

namespace {

using compute::ImageOp;
using image::PixelMode;
using raster::DynamicImage;
using raster::DynamicTag;

// A palette index is stored in one byte, so 256 entries is the most that pixels can address.
constexpr std::size_t MAX_ENTRIES = 256;
constexpr const char* OUT_OF_RANGE = "image index out of range";
constexpr const char* CANNOT_ALLOCATE = "cannot allocate more than 256 colors";
constexpr const char* BYTES_RANGE = "bytes must be in range(0, 256)";
constexpr const char* ONE_OR_SINGLE = "color must be int or single-element tuple";
constexpr const char* INT_OR_TUPLE = "color must be int or tuple";
constexpr const char* ONE_OR_TWO = "color must be int, or tuple of one or two elements";
constexpr const char* ONE_THREE_FOUR = "color must be int, or tuple of one, three or four elements";
constexpr const char* FLATTENED = "sequence must be flattened";
constexpr const char* TOO_MANY = "too many data entries";

// Wrapping the error without a value type lets functions with different result types pass the same
// error on.
std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

using support::clamp_byte;

// The mode a Native or Pipeline record carries; none for the other forms.
const std::optional<std::string>* carried_mode(const CoreImage& record) {
  // The returned pointer refers into the record, so it must not be kept across a change to the
  // record. A null pointer means the form has no mode field; a pointer to an empty optional means
  // the field exists but names no mode.
  if (const auto* n = record.get_if<CoreImage::Native>()) return &n->mode;
  if (const auto* p = record.get_if<CoreImage::Pipeline>()) return &p->mode;
  return nullptr;
}

// True just for a mode stored explicitly in the record. A form without a mode field and an empty
// field both give false.
bool carries_mode(const CoreImage& record, std::string_view mode) {
  const auto* m = carried_mode(record);
  return m && *m && **m == mode;
}

// The coordinates are unsigned, so the upper limits are enough: at width 4, x = 3 passes and x = 4
// fails. An error in finding the size is passed on unchanged.
CoreResult<void> check_bounds(const CoreImage& record, std::uint32_t x, std::uint32_t y) {
  auto size = record.size();
  if (!size) return fail(std::move(size.error()));
  if (x >= size->width || y >= size->height) return fail(CoreError::IndexError(OUT_OF_RANGE));
  return {};
}

// The record made concrete, with pixels of its own to write: a Native record
// whose storage is `tag`, its pixels copied first when another image shares
// them. `writer` names the caller in the internal errors ("{writer} did not
// materialize writable storage", "{writer} storage mismatch").
CoreResult<DynamicImage*> writable_storage(CoreImage& record, DynamicTag tag, std::string_view writer,
                                           std::string_view mismatch) {
  // Loading comes first because it can change which form the record holds; a pointer taken before
  // it could refer to a form that is gone.
  if (auto loaded = image::load_in_place(record); !loaded) return fail(std::move(loaded.error()));
  auto* native = record.get_if<CoreImage::Native>();
  if (!native) return fail(CoreError::InternalError(std::string(writer) + " did not materialize writable storage"));
  // The tag is compared before the copy below, so a mismatch costs no clone of the pixels.
  if (native->pixels->tag() != tag) return fail(CoreError::InternalError(std::string(mismatch) + " storage mismatch"));
  // Copy on write: a count other than one means another holder sees the same pixels, and writing
  // without the clone would change that image too.
  if (native->pixels.use_count() != 1) native->pixels = std::make_shared<const DynamicImage>(native->pixels->clone());
  // The record holds the only reference: the samples are written where they
  // lie (the sample array is heap storage of its own, never a const object).
  return const_cast<DynamicImage*>(native->pixels.get());
}

// --- palette allocation ----------------------------------------------------

bool reserved_index(std::span<const std::int32_t> reserved, std::size_t index) {
  // Callers pass indices below 256, so the cast loses nothing. Reserved numbers that are negative
  // or above 255 match no index and have no effect.
  return std::find(reserved.begin(), reserved.end(), static_cast<std::int32_t>(index)) != reserved.end();
}

// Which of the 256 indices the record's pixels use.
CoreResult<std::array<bool, MAX_ENTRIES>> used_indices(const CoreImage& record) {
  // Each raw byte is counted as an index. A byte cannot exceed 255, so it can address the table
  // without a range check.
  auto raw = image::tobytes_raw(record);
  if (!raw) return fail(std::move(raw.error()));
  std::array<bool, MAX_ENTRIES> used{};
  for (const std::uint8_t b : *raw) used[b] = true;
  return used;
}

// The smallest index from `entries` to 255 that is not reserved.
std::optional<std::size_t> first_free_after(std::size_t entries, std::span<const std::int32_t> reserved) {
  // With 4 entries and 4 and 5 reserved, the result is 6. When `entries` is already 256 or more
  // the loop does not run and the result is empty.
  for (std::size_t i = entries; i < MAX_ENTRIES; ++i) {
    if (!reserved_index(reserved, i)) return i;
  }
  return std::nullopt;
}

// The largest index that no pixel uses and that is neither reserved nor
// `spared`.
CoreResult<std::optional<std::size_t>> last_unused(const CoreImage& record, std::span<const std::int32_t> reserved,
                                                   std::optional<std::size_t> spared) {
  auto used = used_indices(record);
  if (!used) return fail(std::move(used.error()));
  // The decrement inside the condition visits 255 down to 0 without the unsigned counter wrapping.
  // An empty `spared` compares unequal to each index, so it excludes none.
  for (std::size_t i = MAX_ENTRIES; i-- > 0;) {
    if (!(*used)[i] && !reserved_index(reserved, i) && spared != i) return std::optional<std::size_t>(i);
  }
  return std::optional<std::size_t>();
}

// Writes `entry` (three or four bytes) as entry `index` of `palette`: in
// place below the entry count, else after entries that fill the gap (the
// reserved indices skipped between the last entry and `index`), so that the
// index the pixel receives holds the colour. A gap entry is what an index
// past the palette showed before: black, opaque.
void put_entry(Bytes& palette, std::size_t index, std::span<const std::uint8_t> entry) {
  const std::size_t size = entry.size();
  // Division rounds down and the resize drops a trailing partial entry, so that appended entries
  // start on a multiple of the entry size.
  const std::size_t entries = palette.size() / size;
  palette.resize(entries * size);
  // The loop also adds a placeholder for `index` itself, which the copy then overwrites. With 2
  // three-byte entries and index 4, it appends entries 2, 3 and 4, growing 6 bytes to 15, and the
  // colour lands in bytes 12 to 14. For an index below the count it does nothing.
  while (palette.size() / size < index + 1) {
    palette.insert(palette.end(), {0, 0, 0});
    if (size == 4) palette.push_back(255);
  }
  std::copy(entry.begin(), entry.end(), palette.begin() + static_cast<std::ptrdiff_t>(index * size));
}

// The first whole entry of `palette` for which `match` holds.
template <class Match>
std::optional<std::size_t> find_entry(const Bytes& palette, std::size_t entry_size, Match&& match) {
  // The cap keeps the result within one byte even for a longer palette, and the division ignores a
  // partial last entry. Among duplicate entries the lowest index wins.
  const std::size_t entries = std::min(palette.size() / entry_size, MAX_ENTRIES);
  for (std::size_t i = 0; i < entries; ++i) {
    if (match(std::span<const std::uint8_t>(palette.data() + i * entry_size, entry_size))) return i;
  }
  return std::nullopt;
}

// A record with no such palette gives empty bytes, which callers read as zero entries. The result
// is a separate value: edits to it reach the record when a caller hands it to putpalette.
CoreResult<Bytes> rgba_view(const CoreImage& record) {
  auto view = color::palette_for_rawmode(record, "RGBA");
  if (!view) return fail(std::move(view.error()));
  return view->value_or(Bytes{});
}

// The shape of the result decides the later route in pixel_value_for_mode: a plain integer goes to
// write_int, while the pair for PA goes to write_tuple, which puts the alpha in the fourth byte.
PixelArg index_result(std::size_t index, bool pa, std::int64_t alpha) {
  if (pa) return PixelArg{std::vector<std::int64_t>{static_cast<std::int64_t>(index), alpha}};
  return PixelArg{static_cast<std::int64_t>(index)};
}

// Finds or creates the palette entry for an integer colour and returns the index to store. The
// caller guarantees three or four elements; a missing alpha counts as 255. The record's palette is
// replaced when an entry is added or reused, before the pixel itself is written.
CoreResult<PixelArg> palette_index_of_ints(CoreImage& record, const std::vector<std::int64_t>& e,
                                           std::span<const std::int32_t> reserved, bool pa, bool rgba) {
  const std::int64_t s = e.size() == 4 ? e[3] : 255;
  if (s != 255 && !pa && !rgba) return fail(CoreError::ValueError("cannot add non-opaque RGBA color to RGB palette"));
  // A full palette is handled for PA before the components are range checked. The comparison uses
  // the wide integers, so an out-of-range component simply matches nothing: (300, 0, 0) reports
  // that no colour can be allocated with 256 entries, but a byte range error with 10.
  if (pa) {
    auto palette = rgba ? rgba_view(record) : CoreResult<Bytes>(record.palette_bytes().value_or(Bytes{}));
    if (!palette) return fail(std::move(palette.error()));
    const std::size_t entry_size = rgba ? 4 : 3;
    if (palette->size() / entry_size >= MAX_ENTRIES) {
      auto at = find_entry(*palette, entry_size, [&](std::span<const std::uint8_t> p) {
        // The pixel keeps its own alpha in PA, so the entry to match is the opaque one, whatever
        // alpha was given.
        return p[0] == e[0] && p[1] == e[1] && p[2] == e[2] && (!rgba || p[3] == 255);
      });
      if (!at) return fail(CoreError::ValueError(CANNOT_ALLOCATE));
      return index_result(*at, true, s);
    }
  }
  // This must precede the casts to bytes, which would turn 256 into 0 and pick a different colour
  // without an error.
  for (std::size_t k = 0; k < 3; ++k) {
    if (e[k] < 0 || e[k] > 255) return fail(CoreError::ValueError(BYTES_RANGE));
  }
  const std::array<std::uint8_t, 3> rgb{static_cast<std::uint8_t>(e[0]), static_cast<std::uint8_t>(e[1]),
                                        static_cast<std::uint8_t>(e[2])};
  if (!rgba) {
    auto allocated = allocate_palette_color(record, rgb, reserved);
    if (!allocated) return fail(std::move(allocated.error()));
    // An empty second member means the colour was already present, so the palette needs no
    // replacing.
    if (allocated->second) {
      if (auto put = color::putpalette(record, *allocated->second, "RGB"); !put) return fail(std::move(put.error()));
    }
    return index_result(allocated->first, pa, s);
  }

  // For PA the palette entry is made opaque and the given alpha `s` travels with the pixel. For P
  // with an RGBA palette the alpha belongs to the entry, so it has to fit in a byte.
  const std::int64_t alpha = pa ? 255 : s;
  if (alpha < 0 || alpha > 255) return fail(CoreError::ValueError(BYTES_RANGE));
  const std::array<std::uint8_t, 4> entry{rgb[0], rgb[1], rgb[2], static_cast<std::uint8_t>(alpha)};
  auto view = rgba_view(record);
  if (!view) return fail(std::move(view.error()));
  if (auto at = find_entry(*view, 4, [&](std::span<const std::uint8_t> p) { return std::ranges::equal(p, entry); })) {
    return index_result(*at, pa, s);
  }
  const std::size_t entries = view->size() / 4;
  std::optional<std::size_t> index;
  // Appending is tried first because it leaves existing entries alone. Taking over an unused index
  // is the fallback, and it requires reading the pixels to learn which indices are in use.
  if (entries < MAX_ENTRIES) index = first_free_after(entries, reserved);
  if (!index) {
    if (pa) return fail(CoreError::ValueError(CANNOT_ALLOCATE));
    auto unused = last_unused(record, reserved, std::nullopt);
    if (!unused) return fail(std::move(unused.error()));
    if (!*unused) return fail(CoreError::ValueError(CANNOT_ALLOCATE));
    index = *unused;
  }
  // The local copy is edited and then installed as a whole; the index is returned once the palette
  // that explains it is in place.
  put_entry(*view, *index, entry);
  if (auto put = color::putpalette(record, *view, "RGBA"); !put) return fail(std::move(put.error()));
  return index_result(*index, pa, s);
}

// Looks up a colour given as real numbers, without adding entries: a colour that is not found is
// an error. The vector is taken by value because an opaque alpha may be appended for an RGBA
// palette.
CoreResult<PixelArg> palette_index_of_floats(const CoreImage& record, std::vector<double> v, bool pa, bool rgba) {
  auto palette = rgba ? rgba_view(record) : CoreResult<Bytes>(record.palette_bytes().value_or(Bytes{}));
  if (!palette) return fail(std::move(palette.error()));
  const std::size_t entry_size = rgba ? 4 : 3;
  if (rgba && v.size() == 3) v.push_back(255.0);
  // A length that does not fit the entry size skips the search and ends in an error, as four
  // numbers do with an RGB palette.
  if (v.size() == entry_size) {
    auto at = find_entry(*palette, entry_size, [&](std::span<const std::uint8_t> p) {
      for (std::size_t k = 0; k < entry_size; ++k) {
        // The match is exact: 10.0 finds a stored 10, while 10.5 and not-a-number find nothing.
        if (static_cast<double>(p[k]) != v[k]) return false;
      }
      return true;
    });
    if (at) return index_result(*at, pa, 255);
  }
  // The failed search is reported as lack of room for a full PA palette and as a type error in the
  // other cases.
  if (pa && palette->size() / entry_size >= MAX_ENTRIES) return fail(CoreError::ValueError(CANNOT_ALLOCATE));
  return fail(CoreError::TypeError("'float' object cannot be interpreted as an integer"));
}

// --- single pixels -----------------------------------------------------------

CoreResult<void> append_put_pixel(CoreImage& record, std::uint32_t x, std::uint32_t y, bool level,
                                  std::array<std::uint8_t, 4> value) {
  // The first byte goes into the lowest bits: {1, 2, 3, 255} packs to 0xFF030201. The last byte is
  // widened to unsigned before the shift, since 255 shifted by 24 does not fit a signed int.
  // Coordinates are not checked here; callers do that first.
  record = record.apply_op(ImageOp(ImageOp::PutPixel{static_cast<std::uint8_t>(level ? 1 : 0), x, y,
                                                     static_cast<compute::PackedColor>(
                                                         value[0] | (value[1] << 8) | (value[2] << 16) |
                                                         (static_cast<std::uint32_t>(value[3]) << 24))}));
  return {};
}

CoreResult<void> putpixel_level(CoreImage& record, std::uint32_t x, std::uint32_t y, std::uint8_t c) {
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  // In P the number is itself the index. Passing it to putpixel would treat it as a grey colour
  // and look for, or add, a palette entry. The other modes take it as grey and get their bounds
  // check from putpixel.
  if (*mode == "P") {
    if (auto in = check_bounds(record, x, y); !in) return in;
    return append_put_pixel(record, x, y, true, {c, c, c, 255});
  }
  return putpixel(record, x, y, {c, c, c, 255});
}

CoreResult<void> putpixel_float(CoreImage& record, std::uint32_t x, std::uint32_t y, double f, std::string_view mode) {
  if (!mode.starts_with('F') && !mode.starts_with('I')) {
    // Not-a-number is singled out because clamping would let it through and its conversion to an
    // integer is undefined. The rest is clamped and truncated: 300.7 gives 255 and 3.9 gives 3.
    const double clamped = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 255.0);
    return putpixel_level(record, x, y, static_cast<std::uint8_t>(clamped));
  }
  // The size is fetched here rather than through check_bounds because the width is also needed for
  // the row-major index.
  auto size = record.size();
  if (!size) return fail(std::move(size.error()));
  if (x >= size->width || y >= size->height) return fail(CoreError::IndexError(OUT_OF_RANGE));
  // The product is formed in 64 bits so that a large image does not wrap the index. Scale 1 and
  // offset 0 leave the value as given.
  return write_pixel_values(record, std::uint64_t{y} * size->width + x, DataEntry{f}, 1.0, 0.0);
}

CoreResult<void> putpixel_i16(CoreImage& record, std::uint32_t x, std::uint32_t y, std::uint64_t v) {
  // Checking before the storage is made writable means a bad coordinate neither loads nor copies
  // the image.
  if (auto in = check_bounds(record, x, y); !in) return in;
  auto px = writable_storage(record, DynamicTag::ImageLuma16, "putpixel I;16", "putpixel I;16");
  if (!px) return fail(std::move(px.error()));
  auto* buffer = (*px)->get_if<raster::L16Buffer>();
  const std::size_t at = std::size_t{y} * (*px)->width() + x;
  if (at >= buffer->samples().size()) return fail(CoreError::InternalError("putpixel I;16 offset out of bounds"));
  // The low 16 bits are kept, not clamped: 70000 stores 4464 and -1 stores 65535. Values from a
  // sequence go through sample16 instead, which clamps.
  buffer->samples_mut()[at] = static_cast<std::uint16_t>(v);
  return {};
}

// Writes a tuple whose length suits the mode. One-element tuples do not arrive here, since
// pixel_value_for_mode sends them to write_int. Clamping to bytes happens here, once the length is
// accepted.
CoreResult<void> write_tuple(CoreImage& record, std::uint32_t x, std::uint32_t y, const std::vector<std::int64_t>& e,
                             std::string_view mode) {
  const std::size_t b = image::mode_band_count_str(mode);
  const std::size_t n = e.size();
  // Palette modes are tested apart from the band count, which describes the stored index and not
  // the three or four components of a colour.
  const bool accepted = (image::is_palette_mode(mode) && (n == 3 || n == 4)) || (b == 2 && n == 2) ||
                        ((b == 3 || b == 4) && (n == 3 || n == 4));
  if (!accepted) {
    if (b == 1) return fail(CoreError::TypeError(ONE_OR_SINGLE));
    if (b == 2) return fail(CoreError::TypeError(ONE_OR_TWO));
    return fail(CoreError::TypeError(ONE_THREE_FOUR));
  }
  switch (n) {
    // With two elements the second is the alpha, so it goes into the fourth byte and the middle
    // two stay zero.
    case 2: return putpixel(record, x, y, {clamp_byte(e[0]), 0, 0, clamp_byte(e[1])});
    case 3: return putpixel(record, x, y, {clamp_byte(e[0]), clamp_byte(e[1]), clamp_byte(e[2]), 255});
    case 4: return putpixel(record, x, y, {clamp_byte(e[0]), clamp_byte(e[1]), clamp_byte(e[2]), clamp_byte(e[3])});
    // Reached if the lengths accepted above are widened without a matching case here.
    default: return fail(CoreError::InternalError("validated putpixel arity changed"));
  }
}

CoreResult<void> write_int(CoreImage& record, std::uint32_t x, std::uint32_t y, std::int64_t v, std::string_view mode) {
  if (mode == "1" || mode == "L" || mode == "P") return putpixel_level(record, x, y, clamp_byte(v));
  if (mode == "F") return putpixel_float(record, x, y, static_cast<double>(v), mode);
  if (mode == "I") {
    // The value wraps to 32 bits, so 4294967295 becomes -1. A double holds each 32-bit integer
    // exactly, which makes the detour through putpixel_float lossless.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    return putpixel_float(record, x, y, static_cast<double>(low), mode);
  }
  if (image::is_i16_mode(mode)) return putpixel_i16(record, x, y, static_cast<std::uint64_t>(v));
  const auto u = static_cast<std::uint64_t>(v);
  return putpixel(record, x, y,
                  {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
                   static_cast<std::uint8_t>(u >> 24)});
}

// --- sequences -----------------------------------------------------------------

// Bytes per pixel and storage of a mode code.
struct CodeLayout {
  std::size_t bytes_per_pixel = 0;
  DynamicTag tag = DynamicTag::ImageLuma8;
  // Used to name the expected storage in the mismatch error of write_pixel_values.
  const char* storage_name = "";
};

std::optional<CodeLayout> code_layout(PixelMode code) {
  switch (code) {
    case PixelMode::L:
    case PixelMode::P:
    case PixelMode::Bilevel: return CodeLayout{1, DynamicTag::ImageLuma8, "L"};
    case PixelMode::LA:
    case PixelMode::PA: return CodeLayout{2, DynamicTag::ImageLumaA8, "LA"};
    case PixelMode::RGB:
    case PixelMode::YCbCr:
    case PixelMode::HSV: return CodeLayout{3, DynamicTag::ImageRgb8, "RGB"};
    case PixelMode::RGBA:
    case PixelMode::CMYK:
    case PixelMode::I:
    case PixelMode::F: return CodeLayout{4, DynamicTag::ImageRgba8, "RGBA"};
    default: return std::nullopt;
  }
}

// Once this succeeds, code_layout has a value for the returned code, which is why callers
// dereference it without a test.
CoreResult<PixelMode> putdata_code(std::string_view mode) {
  const PixelMode code = image::mode_code_of(mode);
  if (!code_layout(code)) return fail(CoreError::ValueError("unsupported putdata mode: " + std::string(mode)));
  return code;
}

// Limits are tested before the cast, because converting an out-of-range double is undefined.
// Fractions are dropped, so 12.9 gives 12. Not-a-number gives 255 here, unlike the 0 it gives in
// putpixel_float and sample16.
std::uint8_t level_byte(double x) {
  if (std::isnan(x) || x >= 255.0) return 255;
  if (x <= 0.0) return 0;
  return static_cast<std::uint8_t>(x);
}

void push_le32(Bytes& out, std::uint32_t u) {
  // Shifting fixes the order as low byte first whatever the host's byte order: 1 becomes 1, 0, 0,
  // 0.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
}

// Appends the bytes of one pixel. Success adds exactly the bytes_per_pixel of the code, which lets
// putdata_entries join entries without separators; failure adds nothing. Scale and offset affect
// real numbers alone, so packed integers and tuples are stored unscaled. The code must have passed
// putdata_code.
CoreResult<void> encode_entry(Bytes& out, const DataEntry& entry, PixelMode code, double scale, double offset) {
  const bool scalar = code == PixelMode::L || code == PixelMode::P || code == PixelMode::Bilevel ||
                      code == PixelMode::I || code == PixelMode::F;
  const bool two = code == PixelMode::LA || code == PixelMode::PA;
  const bool three = code == PixelMode::RGB || code == PixelMode::YCbCr || code == PixelMode::HSV;
  if (const auto* v = std::get_if<double>(&entry.value)) {
    const double x = *v * scale + offset;
    if (code == PixelMode::I) {
      std::int32_t i = 0;
      if (!std::isnan(x)) {
        i = x >= 2147483647.0    ? std::numeric_limits<std::int32_t>::max()
            : x <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                 : static_cast<std::int32_t>(x);
      }
      push_le32(out, static_cast<std::uint32_t>(i));
    } else if (code == PixelMode::F) {
      // The bit pattern of the 32-bit float is stored, not a rounded number.
      push_le32(out, std::bit_cast<std::uint32_t>(static_cast<float>(x)));
    } else if (scalar) {
      out.push_back(level_byte(x));
    } else {
      return fail(CoreError::TypeError(INT_OR_TUPLE));
    }
    return {};
  }
  // Single-band modes accept real numbers alone, so integer input has to be converted first, as
  // putdata_numbers does.
  if (scalar) return fail(CoreError::TypeError(FLATTENED));
  if (const auto* t = std::get_if<std::int64_t>(&entry.value)) {
    const auto u = static_cast<std::uint64_t>(*t);
    // A packed integer holds the alpha in its top byte, so two-band modes take bytes 0 and 3:
    // 0x80000040 gives 0x40 and then 0x80.
    if (two) {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 24));
    } else {
      for (int k = 0; k < (three ? 3 : 4); ++k) out.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
    }
    return {};
  }
  const auto& e = std::get<std::vector<std::int64_t>>(entry.value);
  if (two) {
    if (e.size() != 2) return fail(CoreError::TypeError(ONE_OR_TWO));
    out.push_back(clamp_byte(e[0]));
    out.push_back(clamp_byte(e[1]));
    return {};
  }
  // Either length suits three-band and four-band modes: a surplus fourth element is dropped for
  // the former, and a missing one becomes 255 for the latter.
  if (e.size() != 3 && e.size() != 4) return fail(CoreError::TypeError(ONE_THREE_FOUR));
  for (std::size_t k = 0; k < 3; ++k) out.push_back(clamp_byte(e[k]));
  if (!three) out.push_back(e.size() == 4 ? clamp_byte(e[3]) : std::uint8_t{255});
  return {};
}

// A 16-bit sample from a value: offset + scale × v, clamped and truncated
// (not a number gives 0).
std::uint16_t sample16(double v, double scale, double offset) {
  const double x = offset + scale * v;
  if (std::isnan(x)) return 0;
  return static_cast<std::uint16_t>(std::clamp(x, 0.0, 65535.0));
}

CoreResult<std::uint64_t> pixel_count(const CoreImage& record) {
  auto size = record.size();
  if (!size) return fail(std::move(size.error()));
  // Widening before the multiplication matters: 65536 by 65536 would wrap to 0 in 32 bits.
  return std::uint64_t{size->width} * size->height;
}

// Appends already encoded samples as one operation. The data must follow the layout of the
// record's present mode, whose code is stored with it. An error leaves the record as it was.
CoreResult<void> append_putdata_op(CoreImage& record, compute::PutDataBuffer data) {
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  auto code = putdata_code(*mode);
  if (!code) return fail(std::move(code.error()));
  record = record.apply_op(ImageOp(ImageOp::PutData{*code, std::move(data)}));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

CoreResult<std::pair<std::uint8_t, std::optional<Bytes>>> allocate_palette_color(
    const CoreImage& record, const std::array<std::uint8_t, 3>& rgb, std::span<const std::int32_t> reserved) {
  // The work is done on a copy and the record is not changed. The caller must install the returned
  // palette, if there is one, or the index would show the old entry.
  Bytes palette = record.palette_bytes().value_or(Bytes{});
  if (auto at = find_entry(palette, 3, [&](std::span<const std::uint8_t> p) { return std::ranges::equal(p, rgb); })) {
    return std::pair{static_cast<std::uint8_t>(*at), std::optional<Bytes>()};
  }
  const std::size_t entries = palette.size() / 3;
  std::optional<std::size_t> index;
  // At most 767 bytes means at most 255 whole entries, so an index may still be free past the end;
  // 768 bytes is a full palette.
  if (palette.size() <= 767) index = first_free_after(entries, reserved);
  if (!index) {
    const auto alpha = record.palette_alpha();
    // A palette alpha made of a single zero byte keeps index 0 out of the choice, even when no
    // pixel uses it.
    const bool spare_zero = alpha && alpha->size() == 1 && (*alpha)[0] == 0;
    auto unused = last_unused(record, reserved, spare_zero ? std::optional<std::size_t>(0) : std::nullopt);
    if (!unused) return fail(std::move(unused.error()));
    if (!*unused) return fail(CoreError::ValueError(CANNOT_ALLOCATE));
    index = *unused;
  }
  // Depending on how the index was found, this appends an entry or overwrites one that no pixel
  // uses.
  put_entry(palette, *index, rgb);
  return std::pair{static_cast<std::uint8_t>(*index), std::optional<Bytes>(std::move(palette))};
}

// Replaces a colour by its palette index and may change the record's palette on the way. Scalars
// and lists of one or two integers come back unchanged, since they already state an index, or an
// index with alpha.
CoreResult<PixelArg> putpixel_palette_index(CoreImage& record, const PixelArg& value,
                                            std::span<const std::int32_t> reserved) {
  const auto* ints = std::get_if<std::vector<std::int64_t>>(&value.value);
  const auto* floats = std::get_if<std::vector<double>>(&value.value);
  if (!color::is_palette_image(record, true)) return value;
  if (!floats && !(ints && (ints->size() == 3 || ints->size() == 4))) return value;
  const bool pa = carries_mode(record, "PA");
  // A record without a palette mode compares unequal, so it is treated as having three-byte
  // entries.
  const bool rgba = color::palette_mode(record) == std::optional<std::string>("RGBA");
  if (ints) return palette_index_of_ints(record, *ints, reserved, pa, rgba);
  return palette_index_of_floats(record, *floats, pa, rgba);
}

// Writes a four-byte colour as an appended operation. On a palette image the colour is first
// turned into an index, with a new entry if needed. The record is replaced at the very end, so an
// error leaves both pixels and palette as they were.
CoreResult<void> putpixel(CoreImage& record, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> value) {
  if (auto in = check_bounds(record, x, y); !in) return in;
  // Two LAB bands are shifted by 128 modulo 256 before packing, so 0 is written as 128 and 200 as
  // 72.
  if (carries_mode(record, "LAB")) {
    value[1] = static_cast<std::uint8_t>(value[1] + 128);
    value[2] = static_cast<std::uint8_t>(value[2] + 128);
  }
  if (!color::is_palette_image(record, false)) return append_put_pixel(record, x, y, false, value);

  if (value[3] != 255) return fail(CoreError::ValueError("cannot add non-opaque RGBA color to RGB palette"));
  auto allocated = allocate_palette_color(record, {value[0], value[1], value[2]}, {});
  if (!allocated) return fail(std::move(allocated.error()));
  // The index is repeated in the three lower bytes under an opaque top byte: index 5 packs to
  // 0xFF050505.
  const std::uint8_t index = allocated->first;
  CoreImage result = record.apply_op(ImageOp(ImageOp::PutPixel{
      1, x, y, static_cast<compute::PackedColor>(index | (index << 8) | (index << 16) | (0xFFu << 24))}));
  // The extended palette is attached to the new pipeline rather than to the old record, so the
  // pixel and the entry it refers to appear together.
  if (allocated->second) {
    auto* lazy = result.get_if<CoreImage::Pipeline>();
    if (!lazy) return fail(CoreError::InternalError("putpixel did not create an operation pipeline"));
    lazy->palette = std::move(allocated->second);
  }
  record = std::move(result);
  return {};
}

// Entry point for one value of any accepted kind. Palette resolution runs first, and the value it
// returns, not the one given, is dispatched by type and mode. Real numbers are accepted for F
// alone at this stage, because a colour of reals on a palette image has by then become an index or
// an error.
CoreResult<void> pixel_value_for_mode(CoreImage& record, std::uint32_t x, std::uint32_t y, const PixelArg& given) {
  auto resolved = putpixel_palette_index(record, given, {});
  if (!resolved) return fail(std::move(resolved.error()));
  // The mode is read after the palette step, since that step may have changed the record.
  auto mode_name = image::image_mode_name(record);
  if (!mode_name) return fail(std::move(mode_name.error()));
  const std::string& mode = *mode_name;
  const bool one_char = mode.size() == 1;

  const auto& value = resolved->value;
  if (const auto* v = std::get_if<std::int64_t>(&value)) return write_int(record, x, y, *v, mode);
  if (const auto* f = std::get_if<double>(&value)) {
    if (mode == "F") return putpixel_float(record, x, y, *f, mode);
    return fail(CoreError::TypeError(one_char ? ONE_OR_SINGLE : INT_OR_TUPLE));
  }
  if (const auto* e = std::get_if<std::vector<std::int64_t>>(&value)) {
    // A one-element tuple means the same as the bare integer.
    if (e->size() == 1) return write_int(record, x, y, (*e)[0], mode);
    return write_tuple(record, x, y, *e, mode);
  }
  if (const auto* e = std::get_if<std::vector<double>>(&value)) {
    if (mode == "F" && e->size() == 1) return putpixel_float(record, x, y, (*e)[0], mode);
    return fail(CoreError::TypeError(one_char ? ONE_OR_SINGLE : ONE_THREE_FOUR));
  }
  return fail(CoreError::TypeError(one_char ? ONE_OR_SINGLE : ONE_THREE_FOUR));
}

// Tells how plain integers in a sequence are to be read: 1 means a sample value, more means a
// packed colour.
CoreResult<std::size_t> putdata_band_count(const CoreImage& record) {
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  if (image::mode_band_names(*mode).size() == 1) {
    return std::size_t{1};
  }
  auto code = putdata_code(*mode);
  if (!code) return fail(std::move(code.error()));
  return code_layout(*code)->bytes_per_pixel;
}

// Writes one entry at a row-major pixel index straight into the samples, loading the record if
// necessary. The value is encoded before the load for byte layouts, so an entry of the wrong kind
// is refused without touching the record.
CoreResult<void> write_pixel_values(CoreImage& record, std::uint64_t index, const DataEntry& entry, double scale,
                                    double offset) {
  auto count = pixel_count(record);
  if (!count) return fail(std::move(count.error()));
  if (index >= *count) return fail(CoreError::TypeError(TOO_MANY));
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));

  // These modes hold real 16-bit samples, so they bypass the byte encoding and are indexed by
  // pixel, not by byte offset.
  if (image::is_i16_mode(*mode)) {
    const auto* v = std::get_if<double>(&entry.value);
    if (!v) return fail(CoreError::TypeError(FLATTENED));
    auto px = writable_storage(record, DynamicTag::ImageLuma16, "putdata I;16", "putdata I;16");
    if (!px) return fail(std::move(px.error()));
    auto* buffer = (*px)->get_if<raster::L16Buffer>();
    if (index >= buffer->samples().size()) return fail(CoreError::InternalError("putdata I;16 offset out of bounds"));
    buffer->samples_mut()[index] = sample16(*v, scale, offset);
    return {};
  }

  auto code = putdata_code(*mode);
  if (!code) return fail(std::move(code.error()));
  const CodeLayout layout = *code_layout(*code);
  Bytes bytes;
  if (auto ok = encode_entry(bytes, entry, *code, scale, offset); !ok) return ok;
  // Both tests are arranged so that they cannot overflow themselves: the first bounds the product
  // by division, the second bounds the sum by subtraction.
  if (index > std::numeric_limits<std::uint64_t>::max() / layout.bytes_per_pixel ||
      index * layout.bytes_per_pixel > std::numeric_limits<std::uint64_t>::max() - bytes.size()) {
    return fail(CoreError::DimensionError("putdata byte offset overflow"));
  }
  const std::uint64_t start = index * layout.bytes_per_pixel;
  const std::uint64_t end = start + bytes.size();

  if (auto loaded = image::load_in_place(record); !loaded) return fail(std::move(loaded.error()));
  // A loaded palette image may keep its indices in a form of its own, which has no shared pixel
  // storage to unshare. P encodes to one byte, so the pixel index is also the offset.
  if (auto* ix = record.get_if<CoreImage::Indexed>(); ix && *code == PixelMode::P) {
    auto samples = ix->indices.samples_mut();
    if (index >= samples.size()) return fail(CoreError::InternalError("putdata storage offset out of bounds"));
    samples[index] = bytes[0];
    // The old cache may hold pixels produced from the previous indices; a new one makes later
    // reads start from the changed sample.
    ix->cache = compute::new_materialized_cache();
    return {};
  }
  if (!record.get_if<CoreImage::Native>()) {
    return fail(CoreError::InternalError("putdata did not materialize writable storage"));
  }
  auto px = writable_storage(record, layout.tag, "putdata", std::string("putdata ") + layout.storage_name);
  if (!px) return fail(std::move(px.error()));
  std::span<std::uint8_t> samples = (*px)->as_bytes_mut();
  // The end of the range is compared, not the start, so that a pixel of several bytes cannot run
  // past the buffer.
  if (end > samples.size()) return fail(CoreError::InternalError("putdata storage offset out of bounds"));
  std::copy(bytes.begin(), bytes.end(), samples.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

// Fills pixels from the first onward. Fewer entries than pixels are accepted, while too many are
// refused before anything is written.
CoreResult<void> putdata_entries(CoreImage& record, std::span<const DataEntry> entries, double scale, double offset) {
  auto count = pixel_count(record);
  if (!count) return fail(std::move(count.error()));
  if (entries.size() > *count) return fail(CoreError::TypeError(TOO_MANY));
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  if (image::is_i16_mode(*mode)) {
    // Entries are written one by one here, so an error at entry k leaves entries 0 to k - 1 in
    // place. In the other modes all entries are encoded first, and an error leaves the record
    // unchanged.
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (auto ok = write_pixel_values(record, k, entries[k], scale, offset); !ok) return ok;
    }
    return {};
  }
  auto code = putdata_code(*mode);
  if (!code) return fail(std::move(code.error()));
  Bytes bytes;
  bytes.reserve(entries.size() * code_layout(*code)->bytes_per_pixel);
  for (const DataEntry& e : entries) {
    if (auto ok = encode_entry(bytes, e, *code, scale, offset); !ok) return ok;
  }
  return append_putdata_op(record, compute::PutDataBuffer::from_vector(std::move(bytes)));
}

// Wraps plain numbers as entries for putdata_entries. Real numbers suit single-band modes; for a
// mode with more bands encode_entry rejects them.
CoreResult<void> putdata_numbers(CoreImage& record, const Numbers& numbers, double scale, double offset) {
  std::vector<DataEntry> entries;
  if (const auto* reals = std::get_if<std::vector<double>>(&numbers)) {
    entries.reserve(reals->size());
    for (const double v : *reals) entries.push_back(DataEntry{v});
  } else {
    const auto& ints = std::get<std::vector<std::int64_t>>(numbers);
    auto bands = putdata_band_count(record);
    if (!bands) return fail(std::move(bands.error()));
    entries.reserve(ints.size());
    for (const std::int64_t v : ints) {
      // With one band the integer becomes a real number, so that scale and offset apply. With more
      // it stays a packed colour: 0x0000FF in RGB gives 255, 0, 0.
      if (*bands == 1) {
        entries.emplace_back(DataEntry{static_cast<double>(v)});
      } else {
        entries.emplace_back(DataEntry{v});
      }
    }
  }
  return putdata_entries(record, entries, scale, offset);
}

// Handles bytes as one sample each for 1, L, P and the 16-bit modes. A result of false means the
// mode is not handled here and the record is unchanged, so the caller has to take another way.
CoreResult<bool> putdata_bytes(CoreImage& record, std::span<const std::uint8_t> data, std::size_t count, double scale,
                               double offset) {
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  if (*mode == "1" || *mode == "L" || *mode == "P") {
    // With nothing to scale and no length difference, the bytes are already the stored samples and
    // skip the detour through doubles.
    if (count == data.size() && scale == 1.0 && offset == 0.0) {
      auto ok = append_putdata_op(record, compute::PutDataBuffer::from_vector(Bytes(data.begin(), data.end())));
      if (!ok) return fail(std::move(ok.error()));
      return true;
    }
    // `count` decides how many pixels are written: surplus data is ignored and missing data counts
    // as 0 before scaling. Data {1, 2} with count 4, scale 1 and offset 10 gives 11, 12, 10, 10.
    std::vector<DataEntry> entries(count, DataEntry{0.0});
    for (std::size_t k = 0; k < count && k < data.size(); ++k) entries[k] = DataEntry{static_cast<double>(data[k])};
    auto ok = putdata_entries(record, entries, scale, offset);
    if (!ok) return fail(std::move(ok.error()));
    return true;
  }
  if (!image::is_i16_mode(*mode)) return false;

  auto size = record.size();
  if (!size) return fail(std::move(size.error()));
  if (data.size() > std::uint64_t{size->width} * size->height) return fail(CoreError::TypeError(TOO_MANY));
  if (auto dims = raster::CheckedDims::create(size->width, size->height, 1); !dims) return fail(std::move(dims.error()));
  // Every data byte is one whole sample, as a list of the same numbers gives.
  auto px = writable_storage(record, DynamicTag::ImageLuma16, "putdata I;16", "putdata I;16");
  if (!px) return fail(std::move(px.error()));
  auto samples = (*px)->get_if<raster::L16Buffer>()->samples_mut();
  const std::size_t n = std::min(data.size(), samples.size());
  const bool identity = scale == 1.0 && offset == 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // Bytes fit a 16-bit sample unchanged, so the identity case gives the same numbers as sample16
    // without the arithmetic.
    samples[k] = identity ? data[k] : sample16(static_cast<double>(data[k]), scale, offset);
  }
  return true;
}

// Passes an existing buffer on to the operation when its bytes can serve as samples as they are.
// False means a condition for that is not met and nothing was changed; an error means the data was
// suitable but could not be applied.
CoreResult<bool> putdata_shared_bytes(CoreImage& record, compute::PutDataBuffer buffer, std::size_t count,
                                      double scale, double offset) {
  if (count != buffer.size() || scale != 1.0 || offset != 0.0) return false;
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  if (*mode != "1" && *mode != "L" && *mode != "P") return false;
  auto pixels = pixel_count(record);
  if (!pixels) return fail(std::move(pixels.error()));
  // The length is checked here because append_putdata_op does not compare the data with the image
  // size.
  if (buffer.size() > *pixels) return fail(CoreError::TypeError(TOO_MANY));
  auto ok = append_putdata_op(record, std::move(buffer));
  if (!ok) return fail(std::move(ok.error()));
  return true;
}

}  // namespace mavrel::bindings::pixels
