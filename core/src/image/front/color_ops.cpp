/*
 * Answers questions about the palette and transparency of CoreImage records, changes them, and
 * runs quantizing, 3D lookup tables and mode conversion. putpalette and apply_transparency do
 * every step that can fail before they touch the record. remap_palette and color3dlut queue a lazy
 * operation and then write the mode, and for the former the palette, onto the new Pipeline record.
 * color_transparency_grey sends a colour through a 1×1 image: create it, resolve the sample, write
 * it, convert, read one byte. convert_core and quantize_core check their arguments in a fixed
 * order and then hand over to the conversion code or to quantize_to_palette.
 */
#include "image/front/color_ops.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "compute/materialized.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode_family.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/convert/quantize.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::image::color_ops {
namespace {

using compute::ImageOp;
using ops::convert::SingleTransparency;
using ops::convert::single_transparent_index;

// Indices are single bytes, so no entry past 255 can be addressed.
constexpr std::size_t MAX_ENTRIES = 256;

std::unexpected<CoreError> value_error(const char* message) { return std::unexpected(CoreError::ValueError(message)); }
std::unexpected<CoreError> type_error(const char* message) { return std::unexpected(CoreError::TypeError(message)); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}


// The mode name a Native or Pipeline record carries.
const std::optional<std::string>* carried_mode(const CoreImage& record) {
  // The pointer leads into the record and is valid only as long as the record is. A null pointer
  // means a kind of record without such a field; an empty optional behind the pointer means that
  // no mode name was set.
  if (const auto* n = record.get_if<CoreImage::Native>()) return &n->mode;
  if (const auto* p = record.get_if<CoreImage::Pipeline>()) return &p->mode;
  return nullptr;
}

// The other two states are a single index and a table of alpha values; apply_transparency tells
// them apart.
bool has_value(const SingleTransparency& t) { return !std::holds_alternative<std::monostate>(t); }

// Folds a missing table and an empty one together, so callers need only test for empty.
Bytes alpha_table(const CoreImage& record) { return record.palette_alpha().value_or(Bytes{}); }

// The indices of an image as 8-bit grey: its pixels (an Indexed record's own
// indices) converted to grey when they are stored otherwise.
CoreResult<raster::L8Buffer> grey_indices(const CoreImage& record) {
  auto px = record.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  // Stored 8-bit samples are copied unchanged, so index 5 stays 5. The copy is needed because the
  // pixels are shared and read-only, while the caller wants a buffer it can own.
  if (const auto* l8 = (*px)->get_if<raster::L8Buffer>()) return l8->clone();
  return (*px)->to_luma8();
}

// An Indexed record over `indices` with the palette and alpha table given and
// the record's metadata, EXIF block and source format.
CoreImage indexed_like(const CoreImage& record, raster::L8Buffer indices, Bytes palette, Bytes alpha,
                       std::optional<image::CoreImageInfo> info) {
  // Callers assign the result over the very record passed in, which works because everything taken
  // from that record is read before the assignment happens.
  CoreImage::Indexed ix;
  ix.indices = std::move(indices);
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha);
  ix.exif = record.exif_nonempty();
  ix.info = std::move(info);
  // The cache starts empty, so nothing computed from the former indices or palette is reused.
  ix.cache = compute::new_materialized_cache();
  ix.format = source_format(record);
  return CoreImage(std::move(ix));
}

}  // namespace

// ---------------------------------------------------------------------------
// Palette queries

bool is_palette_image(const CoreImage& record, bool include_pa) {
  // An Indexed record counts whatever include_pa says. An Encoded one is judged by the pixel
  // layout in its info and counts as no palette image without info. The other kinds go by their
  // mode name, where "PA" counts only on request.
  if (record.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = record.get_if<CoreImage::Encoded>()) {
    return en->info && en->info->layout == image::PixelLayout::P8;
  }
  const auto* mode = carried_mode(record);
  return mode && *mode && (**mode == "P" || (include_pa && **mode == "PA"));
}

// A single transparency wins over the alpha table: a record that has both reports "RGB", and only
// a table standing alone gives "RGBA". Records that are no palette image give nullopt, which
// callers replace by a default of their own.
std::optional<std::string> palette_mode(const CoreImage& record) {
  if (!is_palette_image(record, true)) return std::nullopt;
  if (!has_value(single_transparent_index(record)) && !alpha_table(record).empty()) return std::string("RGBA");
  return std::string("RGB");
}

bool has_transparency(const CoreImage& record) {
  // A failure to find the mode is not reported; the two tests below then decide alone. "PA" is
  // settled here, so the last test can leave it out.
  if (auto mode = image::image_mode_name(record); mode && one_of(*mode, {"RGBA", "RGBa", "LA", "La", "PA"})) {
    return true;
  }
  if (has_value(single_transparent_index(record))) return true;
  return is_palette_image(record, false) && !alpha_table(record).empty();
}

CoreResult<std::optional<Bytes>> palette_for_rawmode(const CoreImage& record, std::optional<std::string_view> rawmode) {
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const auto palette = record.palette_bytes();
  if (!palette) {
    // Two kinds of absence are kept apart: a palette mode without stored entries answers with an
    // empty palette, any other mode with no palette at all.
    if (is_palette_mode(*mode)) return std::optional<Bytes>(Bytes{});
    return std::optional<Bytes>{};
  }
  const std::string raw = rawmode ? std::string(*rawmode) : palette_mode(record).value_or("RGB");
  // The stored bytes go out as they are, with any incomplete last entry. The other raw modes work
  // on whole entries only.
  if (raw == "RGB") return std::optional<Bytes>(*palette);

  const std::size_t entries = palette->size() / 3;
  Bytes out;
  if (raw == "RGBA" || raw == "RGBX") {
    const bool transparency = has_value(single_transparent_index(record));
    const Bytes alpha = alpha_table(record);
    // "RGBX" writes 255 as each fourth byte and would lose the values of an alpha table in force,
    // so it is refused then. With a single transparency the table is not consulted, and the
    // request passes.
    if (raw == "RGBX" && !transparency && !alpha.empty()) return value_error("unrecognized raw mode");
    out.reserve(entries * 4);
    for (std::size_t i = 0; i < entries; ++i) {
      out.insert(out.end(), palette->begin() + static_cast<std::ptrdiff_t>(3 * i),
                 palette->begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
      // Entries past the end of the table are opaque: three entries with the table {0, 128} get
      // the alphas 0, 128 and 255.
      const bool own = raw == "RGBA" && !transparency && i < alpha.size();
      out.push_back(own ? alpha[i] : 255);
    }
    return std::optional<Bytes>(std::move(out));
  }
  std::size_t channel = 0;
  if (raw == "R") channel = 0;
  else if (raw == "G") channel = 1;
  else if (raw == "B") channel = 2;
  else return value_error("unrecognized raw mode");
  out.reserve(entries);
  // Picks one byte out of each entry: "G" on {1, 2, 3, 4, 5, 6} gives {2, 5}.
  for (std::size_t i = 0; i < entries; ++i) out.push_back((*palette)[3 * i + channel]);
  return std::optional<Bytes>(std::move(out));
}

// ---------------------------------------------------------------------------
// putpalette

CoreResult<void> putpalette(CoreImage& record, std::span<const std::uint8_t> data, std::string_view rawmode) {
  // The result depends on the mode: "L" and "P" turn into an Indexed record, "LA" and "PA" into a
  // Native record of mode "PA" that keeps its per-pixel alpha. The metadata, EXIF block and source
  // format are carried over in both cases.
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (!one_of(*mode, {"L", "P", "LA", "PA"})) return value_error("illegal image mode");

  // Entry size of the raw mode; trailing bytes that do not make a whole
  // entry are dropped and do not count against the limit.
  std::size_t entry = 0;
  if (rawmode == "RGB") entry = 3;
  else if (rawmode == "RGBA") entry = 4;
  else if (rawmode == "LA") entry = 2;
  else return value_error("unrecognized raw mode");
  // 769 bytes of "RGB" are 256 entries with one byte dropped and pass; 771 bytes are 257 entries
  // and are refused. The division cannot meet a zero, since an unknown raw mode has returned
  // already.
  const std::size_t entries = data.size() / entry;
  if (entries > MAX_ENTRIES) return value_error("invalid palette size");

  Bytes palette;
  // Stays empty for "RGB" data, which palette_mode reads as a palette without alpha. The other two
  // raw modes add one value per entry, so the table is then as long as the palette.
  Bytes alpha;
  palette.reserve(entries * 3);
  for (std::size_t i = 0; i < entries; ++i) {
    const auto e = data.subspan(i * entry, entry);
    if (entry == 2) {
      // A grey entry is spread over the three colour channels: {90, 40} becomes the colour 90, 90,
      // 90 with alpha 40.
      palette.insert(palette.end(), {e[0], e[0], e[0]});
      alpha.push_back(e[1]);
    } else {
      palette.insert(palette.end(), {e[0], e[1], e[2]});
      if (entry == 4) alpha.push_back(e[3]);
    }
  }

  // The grey samples of an "L" image become indices without any search for colours: a pixel of
  // value 7 now shows entry 7 of the new palette.
  if (*mode == "L" || *mode == "P") {
    auto indices = grey_indices(record);
    if (!indices) return std::unexpected(std::move(indices.error()));
    record = indexed_like(record, std::move(*indices), std::move(palette), std::move(alpha), record.info());
    return {};
  }
  auto px = record.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  // The first byte of each pixel serves as its index, the second stays as its own alpha. That
  // alpha is separate from the table stored with the palette, which belongs to entries and not to
  // pixels.
  raster::La8Buffer la = (*px)->get_if<raster::La8Buffer>() ? (*px)->get_if<raster::La8Buffer>()->clone()
                                                             : (*px)->to_luma_alpha8();
  CoreImage::Native native;
  native.mode = "PA";
  native.palette = std::move(palette);
  native.palette_alpha = std::move(alpha);
  native.exif = record.exif_nonempty();
  native.info = record.info();
  native.format = source_format(record);
  native.layout = image::PixelLayout::La8;
  native.pixels = std::make_shared<const raster::DynamicImage>(std::move(la));
  record = CoreImage(std::move(native));
  return {};
}

// ---------------------------------------------------------------------------
// remap_palette

CoreResult<CoreImage> remap_palette(const CoreImage& record, std::span<const std::uint8_t> dest_map,
                                    std::optional<std::span<const std::uint8_t>> source_palette) {
  // dest_map lists, for each new position, the source entry that goes there: {2, 0} makes source
  // entry 2 the new entry 0 and source entry 0 the new entry 1. Only the palette and its alpha are
  // worked out here; the pixels are left to the queued operation.
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "L" && *mode != "P") return value_error("illegal image mode");
  if (dest_map.size() > MAX_ENTRIES) return value_error("byte must be in range(0, 256)");

  Bytes source;
  std::size_t entry = 3;
  if (source_palette) {
    source.assign(source_palette->begin(), source_palette->end());
    // The length alone tells the entry size: 256 entries of three bytes are exactly 768, so
    // anything longer is read as four-byte entries with alpha.
    entry = source.size() <= 768 ? 3 : 4;
  } else if (*mode == "P") {
    source = record.palette_bytes().value_or(Bytes{});
  } else {
    source = ops::convert::grey_ramp_palette(0, 255);
  }

  Bytes palette;
  Bytes alpha;
  palette.reserve(dest_map.size() * 3);
  for (const std::uint8_t d : dest_map) {
    // The whole entry has to lie inside the source. With a source of 6 bytes and three-byte
    // entries, index 1 covers bytes 3 to 5 and is taken, while index 2 would need bytes 6 to 8.
    // The new palette can therefore have fewer entries than dest_map.
    const std::size_t start = std::size_t{d} * entry;
    if (start + entry > source.size()) continue;  // past the source: skipped
    palette.insert(palette.end(), source.begin() + static_cast<std::ptrdiff_t>(start),
                   source.begin() + static_cast<std::ptrdiff_t>(start + 3));
    if (entry == 4) alpha.push_back(source[start + 3]);
  }
  // Four-byte source entries bring their own alpha, and a "P" image that uses its own palette has
  // its table reordered. In the remaining cases, an "L" image or a three-byte palette passed in,
  // this stays nullopt.
  std::optional<Bytes> new_alpha;
  if (entry == 4) {
    new_alpha = std::move(alpha);
  } else if (!source_palette && *mode == "P") {
    new_alpha = remap_alpha_table(dest_map, alpha_table(record));
  }

  // The map is copied because the span belongs to the caller, while the lazy image may be computed
  // long after this call.
  CoreImage result = record.apply_op(ImageOp::RemapPalette{
      ops::convert::shared_bytes_from_vec(Bytes(dest_map.begin(), dest_map.end()))});
  auto* lazy = result.get_if<CoreImage::Pipeline>();
  invariant(lazy != nullptr, "apply_op did not give a lazy image");
  // The mode is written even for an "L" source, whose samples are indices from here on. Only the
  // new record is changed; the source record keeps its mode and palette.
  lazy->mode = "P";
  lazy->palette = std::move(palette);
  lazy->palette_alpha = std::move(new_alpha);
  return result;
}

// Gives one value per map entry, whether or not the index lies inside the table: the map {2, 0, 9}
// over {10, 20, 30} gives {30, 10, 255}. An empty table stays absent, so no alpha appears where
// there was none.
std::optional<Bytes> remap_alpha_table(std::span<const std::uint8_t> dest_map, std::span<const std::uint8_t> alpha) {
  if (alpha.empty()) return std::nullopt;
  Bytes remapped;
  remapped.reserve(dest_map.size());
  for (const std::uint8_t d : dest_map) remapped.push_back(d < alpha.size() ? alpha[d] : 255);
  return remapped;
}

// ---------------------------------------------------------------------------
// Palette tables

Bytes palette_text(std::span<const std::uint8_t> palette, std::string_view mode) {
  // The text has 256 rows whatever the palette's length, and bytes past its end are written as 0.
  // In mode "RGB" the palette {1, 2, 3} gives the row "0 1 2 3", then "1 0 0 0" and so on. "L" and
  // "P" take one byte per row, "RGBA" four, every other mode three.
  std::string text = "# Palette\n# Mode: ";
  text += mode;
  text += '\n';
  const std::size_t k = mode == "RGBA" ? 4 : (mode == "L" || mode == "P") ? 1 : 3;
  for (std::size_t i = 0; i < 256; ++i) {
    text += std::to_string(i);
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t at = i * k + j;
      text += ' ';
      text += std::to_string(at < palette.size() ? palette[at] : 0);
    }
    text += '\n';
  }
  return Bytes(text.begin(), text.end());
}

// Finds a colour or appends it and returns its index; the string alternative holds an error
// message, and the palette is then unchanged. Colours are first brought to the entry size of the
// mode, so that equal colours written differently meet the same entry.
std::variant<std::uint64_t, std::string> palette_add_color(Bytes& palette, std::span<const std::uint8_t> colour,
                                                           std::string_view mode) {
  const std::size_t s = mode == "RGBA" ? 4 : 3;
  Bytes c(colour.begin(), colour.end());
  if (mode == "RGB" && c.size() >= 4) {
    // An opaque fourth component carries no information here and is cut off: {1, 2, 3, 255} is
    // looked up and stored as {1, 2, 3}.
    if (c[3] != 255) return std::string("cannot add non-opaque RGBA color to RGB palette");
    c.resize(3);
  }
  // Comparing zero bytes succeeds at once, so an empty colour would match the first entry. It is
  // answered here with the entry count, and nothing is added.
  if (c.empty()) return static_cast<std::uint64_t>(palette.size() / s);
  if (mode == "RGBA" && c.size() == 3) c.push_back(255);
  if (c.size() > s) c.resize(s);
  const std::size_t n = c.size();
  const std::size_t entries = palette.size() / s;
  for (std::size_t e = 0; e < entries; ++e) {
    if (std::equal(c.begin(), c.end(), palette.begin() + static_cast<std::ptrdiff_t>(e * s))) {
      return static_cast<std::uint64_t>(e);
    }
  }
  // Tested only after the search, so a full palette still answers for colours it holds. With 255
  // entries one more fits, at index 255; with 256 the call fails.
  if (entries > 255) return std::string("cannot allocate more than 256 colors");
  palette.insert(palette.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<std::uint64_t>(entries);
}

// The alpha counts in mode "RGBA" only. Elsewhere it is left out of the lookup, so the complaint
// about non-opaque colours cannot come up through this call.
std::variant<std::uint64_t, std::string> palette_find_or_append(Bytes& palette, std::uint8_t red, std::uint8_t green,
                                                                std::uint8_t blue, std::uint8_t alpha,
                                                                std::string_view mode) {
  if (mode == "RGBA") {
    const std::uint8_t c[] = {red, green, blue, alpha};
    return palette_add_color(palette, c, mode);
  }
  const std::uint8_t c[] = {red, green, blue};
  return palette_add_color(palette, c, mode);
}

// Goes back through the operation chain node by node and then on to the parent record, so the
// first ConvertLab met is the latest. If that one has no profile the answer is nullopt; an older
// conversion with a profile is not consulted.
std::optional<Bytes> latest_lab_profile(const CoreImage& image) {
  const CoreImage* cur = &image;
  while (const auto* p = cur->get_if<CoreImage::Pipeline>()) {
    for (const image::OpChainNode* node = p->ops.get(); node; node = node->prev.get()) {
      if (!node->op) continue;
      if (const auto* lab = node->op->get_if<compute::ImageOp::ConvertLab>()) {
        if (!lab->profile) return std::nullopt;
        return *lab->profile;
      }
    }
    if (!p->parent) return std::nullopt;
    cur = p->parent.get();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// apply_transparency

CoreResult<void> apply_transparency(CoreImage& record) {
  // Moves a single transparency into the per-entry alpha table. A record without one, one that is
  // no "P" image and one without a palette are left alone, and that counts as success.
  const SingleTransparency transparency = single_transparent_index(record);
  if (!has_value(transparency)) return {};
  if (!is_palette_image(record, false)) return {};
  auto palette = record.palette_bytes();
  if (!palette) return {};

  const std::size_t n = palette->size() / 3;
  Bytes alpha = alpha_table(record);
  // Resizing fills up with opaque values and also cuts a table that is too long, so there is
  // exactly one alpha per whole palette entry afterwards. Values already present for other entries
  // are kept.
  alpha.resize(n, 255);
  if (const auto* index = std::get_if<std::uint8_t>(&transparency)) {
    // With four entries and no earlier table, index 1 gives {255, 0, 255, 255}, while index 4 is
    // an error. The test has to come before the write, which would otherwise go past the table.
    if (*index >= n) return std::unexpected(CoreError::IndexError("list assignment index out of range"));
    alpha[*index] = 0;
  } else {
    const Bytes& table = std::get<Bytes>(transparency);
    // A shorter table replaces only the first entries and leaves the rest as they were; a longer
    // one would be copied past the end, so it is refused.
    if (table.size() > n) return std::unexpected(CoreError::IndexError("list assignment index out of range"));
    std::copy(table.begin(), table.end(), alpha.begin());
  }

  if (auto* ix = record.get_if<CoreImage::Indexed>()) {
    ix->palette_alpha = std::move(alpha);
    // The metadata holds a palette alpha of its own. It is cleared so that the table just stored
    // is the one that remains.
    if (ix->info && ix->info->palette) ix->info->palette->alpha.clear();
    return {};
  }
  // Any other kind of palette record is rebuilt as an Indexed one. Reading its pixels can fail,
  // which is why the record is assigned only at the very end.
  auto indices = grey_indices(record);
  if (!indices) return std::unexpected(std::move(indices.error()));
  auto info = record.info();
  if (info && info->palette) info->palette->alpha.clear();
  record = indexed_like(record, std::move(*indices), std::move(*palette), std::move(alpha), std::move(info));
  return {};
}

// ---------------------------------------------------------------------------
// quantize to a given palette

CoreResult<CoreImage> quantize_to_palette(const CoreImage& record, const CoreImage& palette_image, bool dither) {
  auto px = image::validate_scalar_storage(record);
  if (!px) return std::unexpected(std::move(px.error()));
  const std::uint32_t width = (*px)->width();
  const std::uint32_t height = (*px)->height();
  const raster::Rgb8Buffer rgb = (*px)->to_rgb8();

  const Bytes palette = palette_image.palette_bytes().value_or(Bytes{});
  // Only whole entries count, and at most 256, so a found index fits into a byte. With no entries
  // neither branch below runs and every index stays 0.
  const std::size_t n = std::min<std::size_t>(palette.size() / 3, MAX_ENTRIES);
  if (auto dims = raster::CheckedDims::create(width, height, 1); !dims) return std::unexpected(std::move(dims.error()));

  // The entry nearest to (r, g, b) in squared distance; the lowest index
  // wins ties. The last answer is remembered, as neighbouring pixels often
  // repeat a colour.
  int last_r = -1, last_g = -1, last_b = -1;
  // The -1 in the remembered channels equals no real channel value, so this 0 is not handed out
  // before a first search has run.
  std::uint8_t last_index = 0;
  auto nearest = [&](int r, int g, int b) -> std::uint8_t {
    if (r == last_r && g == last_g && b == last_b) return last_index;
    std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
    std::size_t best_index = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int dr = r - palette[3 * i];
      const int dg = g - palette[3 * i + 1];
      const int db = b - palette[3 * i + 2];
      // The largest possible distance is 3 * 255 * 255 = 195075. It fits an int and lies below the
      // starting value of best, so the first entry is always accepted.
      const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
      if (d < best) {
        best = d;
        best_index = i;
      }
    }
    last_r = r;
    last_g = g;
    last_b = b;
    last_index = static_cast<std::uint8_t>(best_index);
    return last_index;
  };

  raster::L8Buffer indices = raster::L8Buffer::zeroed(width, height);
  compute::record_host_buffer(std::uint64_t{width} * height);
  std::span<std::uint8_t> out = indices.samples_mut();
  const std::span<const std::uint8_t> src = rgb.samples();
  if (n > 0 && !dither) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = nearest(src[3 * i], src[3 * i + 1], src[3 * i + 2]);
  } else if (n > 0) {
    // Floyd-Steinberg: 7/16 of each error to the right, 3/16, 5/16 and 1/16
    // to the lower left, lower and lower right neighbours. `below[x]` holds
    // what the row above left for column x - 1's lower neighbours, in
    // sixteenths; the running terms of the row are reset at its start. The
    // term left at the end of a row (for the next row's last column) is taken
    // from the blue channel's running terms for all three channels.
    const std::size_t w = width;
    // A single row of storage serves two rows of pixels. Column x reads slot x + 1 and then writes
    // slot x, whose old value column x - 1 has already used. Slot 0 receives what would fall left
    // of the image and is not read.
    std::vector<std::array<int, 3>> below(w + 1, std::array<int, 3>{0, 0, 0});
    for (std::uint32_t y = 0; y < height; ++y) {
      std::array<int, 3> carry{}, acc_prev{}, err_prev{};
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t p = std::size_t{y} * w + x;
        int v[3];
        // Both terms are in sixteenths and are added before the division, so the fraction is cut
        // off once, toward zero. Clamping keeps the value a valid channel, and the error below is
        // measured from the clamped value.
        for (int c = 0; c < 3; ++c) v[c] = std::clamp(src[3 * p + c] + (carry[c] + below[x + 1][c]) / 16, 0, 255);
        const std::uint8_t index = nearest(v[0], v[1], v[2]);
        out[p] = index;
        // For an error of 16 in the first column, carry becomes 112, which adds 7 to the next
        // pixel. If the following errors are 0, slot 1 receives 80 and slot 2 receives 16, so the
        // row below gets 5 in the first column and 1 in the second. The order matters: below takes
        // the old acc_prev, and acc_prev takes the old err_prev.
        for (int c = 0; c < 3; ++c) {
          const int err = v[c] - palette[3 * std::size_t{index} + c];
          below[x][c] = 3 * err + acc_prev[c];
          acc_prev[c] = err_prev[c] + 5 * err;
          err_prev[c] = err;
          carry[c] = 7 * err;
        }
      }
      below[w] = {acc_prev[2], err_prev[2], err_prev[2]};
    }
  }

  // The new image takes palette and alpha table from the palette image. It carries no metadata,
  // EXIF block or source format of the quantized record.
  CoreImage::Indexed ix;
  ix.indices = std::move(indices);
  ix.palette = palette;
  ix.palette_alpha = palette_image.palette_alpha().value_or(Bytes{});
  ix.cache = compute::new_materialized_cache();
  return CoreImage(std::move(ix));
}

// ---------------------------------------------------------------------------
// color3dlut

CoreResult<void> validate_color3dlut(std::size_t table_length, const std::array<std::uint32_t, 3>& size,
                                     std::uint32_t channels) {
  for (const std::uint32_t s : size) {
    if (s < 2 || s > 65) return value_error("Size should be in [2, 65] range.");
  }
  if (channels != 3 && channels != 4) return value_error("Only 3 or 4 output channels are supported");
  // The sizes are limited to 65 by now, so the product is at most 4 * 65 * 65 * 65 = 1098500 and
  // cannot overflow. Three channels with size 2 on each axis need 24 values.
  const std::uint64_t expected = std::uint64_t{channels} * size[0] * size[1] * size[2];
  if (table_length == 0 || table_length != expected) {
    return std::unexpected(CoreError::ValueError(
        "The table should have either channels * size**3 float items or size**3 items of channels-sized tuples "
        "with floats. Table should be: " +
        std::to_string(channels) + "x" + std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" +
        std::to_string(size[2]) + ". Actual length: " + std::to_string(table_length)));
  }
  return {};
}

// Brings both table shapes to one flat list and leaves the length test to the other overload. Size
// and channel count are checked first because each row is measured against the channel count: for
// size 2 on each axis and three channels, 8 rows of 3 numbers make the 24 values needed.
CoreResult<std::vector<double>> validate_color3dlut(Color3DLutTable table, const std::array<std::uint32_t, 3>& size,
                                                    std::uint32_t channels) {
  Color3DLutTable given = std::move(table);  // released on every path
  for (const std::uint32_t s : size) {
    if (s < 2 || s > 65) return value_error("Size should be in [2, 65] range.");
  }
  if (channels != 3 && channels != 4) return value_error("Only 3 or 4 output channels are supported");
  std::vector<double> flat;
  if (auto* rows = std::get_if<std::vector<std::vector<double>>>(&given)) {
    flat.reserve(rows->size() * channels);
    for (const std::vector<double>& row : *rows) {
      if (row.size() != channels) {
        return std::unexpected(CoreError::ValueError("The elements of the table should have a length of " +
                                                     std::to_string(channels) + "."));
      }
      flat.insert(flat.end(), row.begin(), row.end());
    }
  } else {
    flat = std::move(std::get<std::vector<double>>(given));
  }
  if (auto ok = validate_color3dlut(flat.size(), size, channels); !ok) return std::unexpected(std::move(ok.error()));
  return flat;
}

CoreResult<CoreImage> color3dlut(const CoreImage& record, const std::array<std::uint32_t, 3>& size,
                                 std::vector<double> table, std::uint32_t channels,
                                 std::optional<std::string_view> target_mode) {
  // The length of the table is not compared with size and channels here; validate_color3dlut does
  // that and has to run before this call. What is checked here are the modes on both sides.
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // The filter rule for this operation: palette images cannot be filtered,
  // and "F" images are refused.
  if (*mode == "P") return value_error("cannot filter palette images");
  if (*mode == "F") return value_error("image has wrong mode");

  // Serves for both the source and the target mode. An unlisted name is an error on either side,
  // with a different message for each.
  auto code_of = [](std::string_view m) -> std::optional<image::PixelMode> {
    if (m == "RGB") return image::PixelMode::RGB;
    if (m == "RGBA") return image::PixelMode::RGBA;
    if (m == "CMYK") return image::PixelMode::CMYK;
    return std::nullopt;
  };
  const auto source_code = code_of(*mode);
  if (!source_code) return value_error("image has wrong mode");
  const std::string target = target_mode ? std::string(*target_mode) : *mode;
  const auto target_code = code_of(target);
  if (!target_code) return value_error("unrecognized image mode");
  const std::uint32_t target_channels = target == "RGB" ? 3 : 4;
  // The target must have room for every channel the table produces: four table channels into "RGB"
  // are refused, three into "RGBA" are accepted.
  if (target_channels < channels) return value_error("image has wrong mode");

  CoreImage result = record.apply_op(ImageOp::Color3DLut{
      size, channels, *source_code, *target_code, std::make_shared<const std::vector<double>>(std::move(table))});
  auto* lazy = result.get_if<CoreImage::Pipeline>();
  invariant(lazy != nullptr, "apply_op did not give a lazy image");
  lazy->mode = target;
  return result;
}

// ---------------------------------------------------------------------------
// color_transparency

namespace {

// Decides which colour shapes resolve_sample accepts and which message wrong_shape gives. Any mode
// not listed in band_class falls under More, unknown names included.
enum class BandClass : std::uint8_t { One, Two, More };

BandClass band_class(std::string_view mode) {
  if (one_of(mode, {"1", "L", "P", "I", "F"}) || image::is_i16_mode(mode)) return BandClass::One;
  if (one_of(mode, {"LA", "La", "PA"})) return BandClass::Two;
  return BandClass::More;
}

std::unexpected<CoreError> wrong_shape(BandClass c) {
  switch (c) {
    case BandClass::One: return type_error("color must be int or single-element tuple");
    case BandClass::Two: return type_error("color must be int, or tuple of one or two elements");
    case BandClass::More: break;
  }
  return type_error("color must be int, or tuple of one, three or four elements");
}


// What is written into the one pixel.
struct Sample {
  // The kind tells which field holds the value: integer for Byte, Int32 and U16, real for Float32,
  // c for Components. Two-band modes use c[0] and c[3] and leave the middle two unused.
  enum class Kind : std::uint8_t { Byte, Int32, Float32, U16, Components } kind = Kind::Byte;
  std::int64_t integer = 0;
  float real = 0.0f;
  std::array<std::uint8_t, 4> c{};
};

// The palette index of a colour of 3 or 4 components on a 1×1 "P" or "PA"
// image, adding the colour to the palette when it is not there. The only
// pixel uses index 0, so a full palette gives up entry 1.
CoreResult<std::int64_t> palette_index_for(CoreImage& pixel_image, std::string_view mode,
                                           const std::vector<std::int64_t>& colour) {
  // The colour must have at least three components, which resolve_sample makes sure of. Values out
  // of range are refused here rather than limited, since a limited colour could match an entry
  // that was not asked for.
  for (std::size_t i = 0; i < 3; ++i) {
    if (colour[i] < 0 || colour[i] > 255) return value_error("bytes must be in range(0, 256)");
  }
  const bool opaque = colour.size() == 3 || colour[3] == 255;
  // On "PA" the alpha goes into the pixel itself, so any value is allowed. On "P" it could only
  // live in the palette, which therefore has to report "RGBA".
  if (!opaque && mode != "PA" && palette_mode(pixel_image) != std::optional<std::string>("RGBA")) {
    return value_error("cannot add non-opaque RGBA color to RGB palette");
  }
  Bytes palette = pixel_image.palette_bytes().value_or(Bytes{});
  const std::size_t n = std::min<std::size_t>(palette.size() / 3, MAX_ENTRIES);
  const auto r = static_cast<std::uint8_t>(colour[0]);
  const auto g = static_cast<std::uint8_t>(colour[1]);
  const auto b = static_cast<std::uint8_t>(colour[2]);
  for (std::size_t i = 0; i < n; ++i) {
    if (palette[3 * i] == r && palette[3 * i + 1] == g && palette[3 * i + 2] == b) return static_cast<std::int64_t>(i);
  }
  if (mode == "PA" && n >= MAX_ENTRIES) return value_error("cannot allocate more than 256 colors");
  const std::size_t slot = n < MAX_ENTRIES ? n : 1;
  // The palette only ever grows: with 10 entries the new colour takes slot 10 and the palette
  // reaches 33 bytes, while reusing entry 1 of a full palette keeps its length. The array writes
  // below rely on this room.
  palette.resize(std::max(palette.size(), (slot + 1) * 3), 0);
  palette[3 * slot] = r;
  palette[3 * slot + 1] = g;
  palette[3 * slot + 2] = b;
  if (auto* ix = pixel_image.get_if<CoreImage::Indexed>()) ix->palette = std::move(palette);
  else if (auto* nat = pixel_image.get_if<CoreImage::Native>()) nat->palette = std::move(palette);
  return static_cast<std::int64_t>(slot);
}

// Turns a colour of any accepted shape into the one sample that write_sample stores. The image is
// passed as changeable because looking up a palette colour may add an entry to it.
CoreResult<Sample> resolve_sample(CoreImage& pixel_image, std::string_view mode, const PixelValue& value) {
  const BandClass cls = band_class(mode);
  Sample s;
  // Limits to the range of a byte: 300 becomes 255 and -5 becomes 0.
  const auto byte = [](std::int64_t v) { return support::saturate_cast<std::uint8_t>(v); };
  auto from_integer = [&](std::int64_t v) -> CoreResult<Sample> {
    if (one_of(mode, {"1", "L", "P"})) {
      s.kind = Sample::Kind::Byte;
      s.integer = byte(v);
    } else if (mode == "I") {
      s.kind = Sample::Kind::Int32;
      // Keeps the low 32 bits instead of limiting: 4294967301 becomes 5.
      s.integer = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    } else if (mode == "F") {
      s.kind = Sample::Kind::Float32;
      s.real = static_cast<float>(v);
    } else if (image::is_i16_mode(mode)) {
      s.kind = Sample::Kind::U16;
      // Keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
      s.integer = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
    } else {
      s.kind = Sample::Kind::Components;
      const auto u = static_cast<std::uint64_t>(v);
      // A plain integer is read as packed components, lowest byte first: 0x04030201 gives 1, 2, 3,
      // 4. For "LA" this means grey from the lowest byte and alpha from the highest.
      for (int k = 0; k < 4; ++k) s.c[k] = static_cast<std::uint8_t>((u >> (8 * k)) & 0xFFu);
    }
    return s;
  };

  if (const auto* v = std::get_if<std::int64_t>(&value.value)) return from_integer(*v);
  if (const auto* list = std::get_if<std::vector<std::int64_t>>(&value.value)) {
    std::vector<std::int64_t> e = *list;
    // This has to come before the size tests, where three or four components would be the wrong
    // shape for "P" and "PA". "P" goes on with the index alone; "PA" goes on with a pair of index
    // and alpha, which the two-element case below takes.
    if (is_palette_mode(mode) && (e.size() == 3 || e.size() == 4)) {
      auto index = palette_index_for(pixel_image, mode, e);
      if (!index) return std::unexpected(std::move(index.error()));
      if (mode == "P") return from_integer(*index);
      e = {*index, e.size() == 4 ? e[3] : 255};
    }
    if (e.size() == 1) return from_integer(e[0]);
    if (e.size() == 2 && cls == BandClass::Two) {
      s.kind = Sample::Kind::Components;
      // The alpha goes into the fourth place, where write_sample looks for it in two-band storage.
      s.c = {byte(e[0]), 0, 0, byte(e[1])};
      return s;
    }
    if ((e.size() == 3 || e.size() == 4) && cls == BandClass::More) {
      s.kind = Sample::Kind::Components;
      s.c = {byte(e[0]), byte(e[1]), byte(e[2]), e.size() == 4 ? byte(e[3]) : std::uint8_t{255}};
      return s;
    }
    return wrong_shape(cls);
  }
  if (const auto* list = std::get_if<std::vector<double>>(&value.value)) {
    if (mode == "P" && (list->size() == 3 || list->size() == 4)) {
      // A float colour is only looked up, never added.
      const Bytes palette = pixel_image.palette_bytes().value_or(Bytes{});
      for (std::size_t i = 0; i + 3 <= palette.size() && i / 3 < MAX_ENTRIES; i += 3) {
        // The comparison is exact, so 10.0 finds a channel of 10 and 10.5 finds nothing.
        if (palette[i] == (*list)[0] && palette[i + 1] == (*list)[1] && palette[i + 2] == (*list)[2]) {
          return from_integer(static_cast<std::int64_t>(i / 3));
        }
      }
      return type_error("'float' object cannot be interpreted as an integer");
    }
    if (list->size() == 1 && mode == "F") {
      s.kind = Sample::Kind::Float32;
      s.real = static_cast<float>((*list)[0]);
      return s;
    }
    return wrong_shape(cls);
  }
  if (const auto* real = std::get_if<double>(&value.value); real && mode == "F") {
    s.kind = Sample::Kind::Float32;
    s.real = static_cast<float>(*real);
    return s;
  }
  // What arrives here is a value no branch above took, such as a single float for a mode other
  // than "F".
  if (cls == BandClass::One) return type_error("color must be int or single-element tuple");
  return type_error("color must be int or tuple");
}

// Writes the sample into the only pixel of a 1×1 image of `mode`.
CoreResult<void> write_sample(CoreImage& pixel_image, std::string_view mode, const Sample& s) {
  // An Indexed image has one byte per pixel, so only the integer is used. The cache is replaced
  // because it may hold a form computed from the old index.
  if (auto* ix = pixel_image.get_if<CoreImage::Indexed>()) {
    ix->indices.samples_mut()[0] = static_cast<std::uint8_t>(s.integer);
    ix->cache = compute::new_materialized_cache();
    return {};
  }
  auto* native = pixel_image.get_if<CoreImage::Native>();
  invariant(native != nullptr, "a new image is stored in memory");
  // The stored pixels are shared and read-only, so a copy is changed and put in their place at the
  // end. An error in between leaves the image as it was.
  raster::DynamicImage px = native->pixels->clone();
  std::span<std::uint8_t> bytes = px.as_bytes_mut();
  switch (s.kind) {
    case Sample::Kind::Byte: bytes[0] = static_cast<std::uint8_t>(s.integer); break;
    case Sample::Kind::Int32: {
      const auto u = std::bit_cast<std::uint32_t>(static_cast<std::int32_t>(s.integer));
      // Stores the lowest byte first: 258 becomes the bytes 2, 1, 0, 0.
      for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(u >> (8 * k));
      break;
    }
    case Sample::Kind::Float32: {
      const auto u = std::bit_cast<std::uint32_t>(s.real);
      for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(u >> (8 * k));
      break;
    }
    case Sample::Kind::U16: {
      const auto v = static_cast<std::uint16_t>(s.integer);
      std::memcpy(bytes.data(), &v, sizeof v);
      break;
    }
    case Sample::Kind::Components: {
      std::array<std::uint8_t, 4> c = s.c;
      if (mode == "LAB") {
        // The a and b bands are stored as signed bytes, while a colour gives them around 128: 128
        // is stored as 0, and 127 as 255, which is -1 when read as signed.
        c[1] = static_cast<std::uint8_t>(c[1] - 128);
        c[2] = static_cast<std::uint8_t>(c[2] - 128);
      }
      // The storage, not the mode name, decides how many components are written, so one kind of
      // sample serves one to four channels.
      switch (px.tag()) {
        case raster::DynamicTag::ImageLuma8: bytes[0] = c[0]; break;
        case raster::DynamicTag::ImageLumaA8:
          bytes[0] = c[0];
          bytes[1] = c[3];
          break;
        case raster::DynamicTag::ImageRgb8: std::copy_n(c.begin(), 3, bytes.begin()); break;
        case raster::DynamicTag::ImageRgba8: std::copy_n(c.begin(), 4, bytes.begin()); break;
        default: return std::unexpected(CoreError::InternalError("unexpected storage of a one-pixel image"));
      }
      break;
    }
  }
  native->pixels = std::make_shared<const raster::DynamicImage>(std::move(px));
  return {};
}

}  // namespace

// Finds the grey value a colour of the record's mode gets in a conversion to "L". The conversion
// comes in as a function and runs on a real one-pixel image, so the result follows its own rules,
// with no second grey formula here. The record itself is not changed.
CoreResult<std::uint8_t> color_transparency_grey(
    const CoreImage& record, const PixelValue& value,
    const std::function<CoreResult<CoreImage>(const CoreImage&)>& convert_to_l) {
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  PixelValue v = value;
  if (const auto* packed = std::get_if<std::int64_t>(&value.value); packed && *mode == "RGB") {
    // Splitting the packed integer leaves out its highest byte: 0x030201 becomes {1, 2, 3}, and
    // resolve_sample then sets the fourth component to 255.
    v.value = std::vector<std::int64_t>{*packed & 255, (*packed >> 8) & 255, (*packed >> 16) & 255};
  }

  auto made = CoreImage::create(*mode, 1, 1, 0);
  if (!made) return std::unexpected(std::move(made.error()));
  CoreImage pixel_image = std::move(*made);
  if (*mode == "P") {
    // The pixel needs the record's own colours, or a palette index would stand for a different
    // one. Only colours are passed on, so palette_mode of the new image is "RGB" and a non-opaque
    // colour is refused.
    if (auto palette = record.palette_bytes(); palette && !palette->empty()) {
      if (auto put = putpalette(pixel_image, *palette, "RGB"); !put) return std::unexpected(std::move(put.error()));
    }
  }
  auto sample = resolve_sample(pixel_image, *mode, v);
  if (!sample) return std::unexpected(std::move(sample.error()));
  if (auto written = write_sample(pixel_image, *mode, *sample); !written) {
    return std::unexpected(std::move(written.error()));
  }

  auto grey = convert_to_l(pixel_image);
  if (!grey) return std::unexpected(std::move(grey.error()));
  auto px = grey->pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  // The first sample is read without a further test below, so an empty result has to be caught
  // here.
  if ((*px)->width() == 0 || (*px)->height() == 0) {
    return std::unexpected(CoreError::InternalError("conversion of a one-pixel image gave no pixels"));
  }
  if (const auto* l8 = (*px)->get_if<raster::L8Buffer>()) return l8->samples()[0];
  return (*px)->to_luma8().samples()[0];
}

// ---------------------------------------------------------------------------
// convert and quantize

namespace {

template <class T = void>
std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected(std::move(e));
}

// A copy of the record with its source format cleared: what a conversion to
// the image's own mode returns.
CoreImage plain_copy(const CoreImage& record) {
  CoreImage copy = record.clone();
  set_source_format(copy, std::nullopt);
  return copy;
}

}  // namespace

// Settles the target mode first, then returns a plain copy when there is nothing to convert, and
// only then looks at matrix and dither. A bad dither argument therefore goes unreported when the
// image already has the target mode. A matrix, when given, makes the dither arguments irrelevant.
CoreResult<CoreImage> convert_core(const CoreImage& record, ConvertArgs a) {
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  if (a.mode_other) return fail(CoreError::TypeError("argument 1 must be str, not " + *a.mode_other));

  std::string target;
  if (a.mode) {
    target = *a.mode;
  } else if (*mode == "P") {
    target = palette_mode(record).value_or("RGB");
    // palette_mode reports "RGB" for a palette with a single transparent index, although the image
    // does have transparency. The target is raised to "RGBA" so that it has a band for the alpha.
    if (target == "RGB" && has_transparency(record)) target = "RGBA";
  } else {
    return plain_copy(record);
  }
  // With a matrix, "RGB" to "RGB" is still real work, so equal modes end the call only when no
  // matrix is given.
  if (target == *mode && !a.matrix) return plain_copy(record);

  if (a.matrix) {
    if (target != "L" && target != "RGB") return fail(CoreError::ValueError("illegal conversion"));
    if (a.matrix->size() != 4 && a.matrix->size() != 12) {
      return fail(CoreError::TypeError("argument 2 must be sequence of length 12, not " +
                                       std::to_string(a.matrix->size())));
    }
    return ops::convert::convert_image(record, target, std::move(a.matrix), std::nullopt);
  }
  if (!a.dither_given) return ops::convert::convert_image(record, target, std::nullopt, std::nullopt);
  if (a.dither_number) {
    // Any number other than 0 selects error diffusion, so 1 and 3 act alike.
    return ops::convert::convert_image(record, target, std::nullopt,
                                       *a.dither_number == 0 ? "NONE" : "FLOYDSTEINBERG");
  }
  if (a.dither_str) return fail(CoreError::TypeError("'str' object cannot be interpreted as an integer"));
  return fail(CoreError::TypeError("'" + a.dither_other + "' object cannot be interpreted as an integer"));
}

CoreResult<CoreImage> quantize_core(const CoreImage& record, const QuantizeArgs& a) {
  if (a.colors < 1 || a.colors > 256) return fail(CoreError::ValueError("bad number of colors"));
  auto mode = image::image_mode_name(record);
  if (!mode) return fail(std::move(mode.error()));
  // Without a method given, "RGBA" images use 2 and all others 0, so the default passes the test
  // that follows.
  const std::int32_t method = a.method.value_or(*mode == "RGBA" ? 2 : 0);
  if (*mode == "RGBA" && method != 2 && method != 3) {
    return fail(CoreError::ValueError(
        "Fast Octree (method == 2) and the external quantizer (method == 3) are the only valid methods for "
        "quantizing RGBA images"));
  }
  if (a.palette) {
    auto palette_mode = image::image_mode_name(*a.palette);
    if (!palette_mode) return fail(std::move(palette_mode.error()));
    if (*palette_mode != "P") return fail(CoreError::ValueError("bad mode for palette image"));
    if (*mode != "L" && *mode != "RGB") {
      return fail(CoreError::ValueError("only RGB or L mode images can be quantized to a palette"));
    }
    // The palette decides the result here: number of colours, method and kmeans have no influence
    // on it, and a negative kmeans is not reported. Dithering is on unless switched off.
    return quantize_to_palette(record, *a.palette, a.dither.value_or(true));
  }
  if (a.kmeans < 0) return fail(CoreError::ValueError("kmeans must not be negative"));
  // The cast cannot lose anything, as the number of colours was limited to 1 through 256 at the
  // top.
  return ops::convert::quantize_image(record, static_cast<std::uint32_t>(a.colors), a.kmeans, method);
}

}  // namespace mavrel::image::color_ops
