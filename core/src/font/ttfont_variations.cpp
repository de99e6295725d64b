// Font variations of a TrueTypeFont: the variation description (axes and
// named instances from fvar with their names), the per-thread cache of the
// last description, name-table lookups, Multiple Master axes, and the
// design-coordinate and named-instance setters.
#include <cmath>
#include <utility>

#include "font/ttfont.hpp"
#include "fontengine/font/face_summary.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/handles/variations.hpp"
#include "fontengine/tt/fvar.hpp"
#include "fontengine/tt/name.hpp"
#include "fontengine/tt/sfnt.hpp"

namespace mavrel::font::ttfont {

namespace {

using fontengine::NameRecord;

// One remembered description per thread. An empty info means nothing has been stored yet. The
// source handle and face_index together form the key, so two faces of one collection do not answer
// for each other.
struct VariationCacheSlot {
  std::optional<VariationInfo> info;
  SharedBytes source;
  std::int32_t face_index = 0;
};
// The slot is thread_local, so reads and writes need no lock, and a description stored on one
// thread is not found on another.
VariationCacheSlot& variation_cache() {
  thread_local VariationCacheSlot slot;
  return slot;
}

// Returns a copy of the stored description, or nullopt on a miss. The size limit is tested before
// the contents, which bounds the cost of the byte comparison below.
std::optional<VariationInfo> variation_cache_lookup(const SharedBytes& source, std::int32_t face_index) {
  const VariationCacheSlot& slot = variation_cache();
  if (!slot.info || !slot.source || !source || source->size() > SMALL_FONT_BYTES) return std::nullopt;
  if (slot.face_index != face_index) return std::nullopt;
  // The same handle matches at once. Different handles still match when their bytes are equal, so
  // a small font loaded twice into separate buffers is parsed once.
  if (slot.source != source && *slot.source != *source) return std::nullopt;
  return *slot.info;
}

// Expects a Unicode scalar value and does no checking of its own; utf16be_to_utf8 replaces lone
// surrogates before calling. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Big-endian UTF-16 to UTF-8; unpaired surrogates become U+FFFD, an odd
// trailing byte is ignored.
std::string utf16be_to_utf8(const std::vector<std::uint8_t>& b) {
  std::string out;
  const std::size_t n = b.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = (char32_t{b[2 * i]} << 8) | b[2 * i + 1];
    // The test i + 1 < n keeps the read of the second unit inside the buffer; a high surrogate in
    // last place falls through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char32_t v = (char32_t{b[2 * i + 2]} << 8) | b[2 * i + 3];
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half carries ten bits above 0x10000. Example: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        // Steps over the low half, which the loop would otherwise read again as an unpaired
        // surrogate.
        ++i;
        continue;
      }
    }
    // Only the current unit is replaced. When a high surrogate is followed by something else, that
    // next unit is decoded on its own in the next round.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

// Three passes in falling preference: Windows records in US English (0x409), Windows records of
// any language, then platform 1. Within a pass the first record in table order wins. The pointer
// refers into records, so the vector must outlive it and stay unmodified.
const NameRecord* choose_record(const std::vector<NameRecord>& records, std::uint16_t id) {
  for (const auto& r : records) {
    if (r.name_id == id && r.platform_id == 3 && (r.encoding_id == 10 || r.encoding_id == 1) && r.language_id == 0x409) {
      return &r;
    }
  }
  for (const auto& r : records) {
    if (r.name_id == id && r.platform_id == 3 && (r.encoding_id == 1 || r.encoding_id == 10)) return &r;
  }
  for (const auto& r : records) {
    if (r.name_id == id && r.platform_id == 1) return &r;
  }
  return nullptr;
}

// Windows records are decoded from UTF-16; platform 1 bytes are copied as they stand. nullopt
// means no record was chosen, which differs from a record with an empty name.
std::optional<std::string> find_name_record(const std::vector<NameRecord>& records, std::uint16_t id) {
  const NameRecord* r = choose_record(records, id);
  if (!r) return std::nullopt;
  if (r->platform_id == 3) return utf16be_to_utf8(r->bytes);
  return std::string(r->bytes.begin(), r->bytes.end());
}

// Chooses the same record as find_name_record but leaves its bytes undecoded, so a Windows "A"
// comes back as the two bytes 00 41.
std::optional<std::string> find_name_record_for_axes(const std::vector<NameRecord>& records, std::uint16_t id) {
  const NameRecord* r = choose_record(records, id);
  if (!r) return std::nullopt;
  return std::string(r->bytes.begin(), r->bytes.end());
}

// The instance name of instance_names: an English Windows record first,
// then any Windows record of encoding 0, 1 or 10.
std::string instance_style_name(const std::vector<NameRecord>& records, std::uint16_t id) {
  const auto windows = [&](const NameRecord& r) {
    return r.name_id == id && r.platform_id == 3 && (r.encoding_id == 0 || r.encoding_id == 1 || r.encoding_id == 10);
  };
  for (const auto& r : records) {
    // The low ten bits of a language id are the primary language, so 0x409 and 0x809 both reduce
    // to 9 and count as English.
    if (windows(r) && (r.language_id & 0x3FF) == 9) return utf16be_to_utf8(r.bytes);
  }
  for (const auto& r : records) {
    if (windows(r)) return utf16be_to_utf8(r.bytes);
  }
  return {};
}

// Turns 16.16 fixed point into whole units, dropping the fraction toward zero: -819200 (-12.5)
// becomes -12.
std::int32_t axis_units(std::int32_t v) { return v / 65536; }

struct FvarAndNameTables {
  fontengine::FvarTable fvar;
  fontengine::NameTable name;
};

// Parses the tables from the font's bytes on each call. Both fvar and name must be present and
// readable, and every failure gives the same invalid_argument_error, so callers cannot tell an
// absent table from a damaged one.
CoreResult<FvarAndNameTables> read_fvar_axes_and_instances(const TrueTypeFont& font) {
  const fontengine::Bytes data(font.source->data(), font.source->size());
  auto header = fontengine::read_ttc_header(data, static_cast<std::uint16_t>(font.index & 0xFFFF));
  if (!header) return std::unexpected(invalid_argument_error());
  auto dir = fontengine::read_offset_table(data, header->offset);
  if (!dir) return std::unexpected(invalid_argument_error());
  const auto table = [&](std::uint32_t tag) -> std::optional<fontengine::Bytes> {
    for (const auto& r : *dir) {
      if (r.tag != tag) continue;
      // The sum is formed in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with length 0x20
      // would give 0x10 in 32 bits and pass the test.
      if (std::uint64_t{r.offset} + r.length > data.size()) return std::nullopt;
      return data.subspan(r.offset, r.length);
    }
    return std::nullopt;
  };
  auto fvar_bytes = table(0x66766172);  // 'fvar'
  if (!fvar_bytes) return std::unexpected(invalid_argument_error());
  auto fvar = fontengine::parse_fvar(*fvar_bytes);
  if (!fvar) return std::unexpected(invalid_argument_error());
  auto name_bytes = table(0x6E616D65);  // 'name'
  if (!name_bytes) return std::unexpected(invalid_argument_error());
  auto name = fontengine::parse_name(*name_bytes);
  if (!name) return std::unexpected(invalid_argument_error());
  return FvarAndNameTables{std::move(*fvar), std::move(*name)};
}

}  // namespace

// nullopt sends the caller down the fvar path. A count is given only for a Type 1 face with at
// most 4 axes and 16 design positions, and with a name available for each axis.
std::optional<std::uint32_t> type1_mm_axis_count(const TrueTypeFont& font) {
  auto core = font.face.core.borrow();
  if (fontengine::font_format_name(*core) != "Type 1" || !core->type1 || !core->type1->mm) return std::nullopt;
  const auto& mm = *core->type1->mm;
  if (mm.axes.size() > 4 || mm.design_positions.size() > 16) return std::nullopt;
  if (font.face.info.axis_names.size() < mm.axes.size()) return std::nullopt;
  return static_cast<std::uint32_t>(mm.axes.size());
}

// Has three outcomes: an error, a success holding an empty optional when the face has no usable
// Multiple Master data, and a success holding the axes. Callers must test both layers.
CoreResult<std::optional<std::vector<VariationAxis>>> read_mm_axes(const TrueTypeFont& font) {
  const auto n = type1_mm_axis_count(font);
  if (!n) return std::optional<std::vector<VariationAxis>>{};
  std::vector<fontengine::MmVarAxis> axes(*n);
  fontengine::MmVarHeader header;
  const std::uint32_t code = fontengine::mm_var(font.face, &header, axes.data(), axes.size());
  if (code != 0) return std::unexpected(engine_error_to_oserror(static_cast<std::int32_t>(code)));
  std::vector<VariationAxis> out;
  for (const auto& a : axes) out.push_back({std::string{}, axis_units(a.minimum), axis_units(a.def), axis_units(a.maximum)});
  return std::optional{std::move(out)};
}

// The returned optional holds the error, so nullopt means success. Once font.variation is set,
// later calls return at once; after an error it stays unset and the next call tries again.
std::optional<CoreError> load_variation_info(TrueTypeFont& font) {
  if (font.variation) return std::nullopt;
  if (auto hit = variation_cache_lookup(font.source, font.face_index)) {
    font.variation = std::move(*hit);
    return std::nullopt;
  }
  auto mm = read_mm_axes(font);
  if (!mm) return std::move(mm.error());
  VariationInfo info;
  if (!*mm) {
    auto tables = read_fvar_axes_and_instances(font);
    if (!tables) return std::move(tables.error());
    const auto& records = tables->name.name_records;
    for (const auto& a : tables->fvar.axes) {
      info.axes.push_back({find_name_record(records, a.name_id).value_or(std::string{}), axis_units(a.min),
                           axis_units(a.default_value), axis_units(a.max)});
    }
    for (const auto& inst : tables->fvar.instances) {
      std::string n = find_name_record(records, inst.subfamily_name_id).value_or(std::string{});
      // A name already listed is not added again, so info.names can be shorter than the instance
      // list.
      bool seen = false;
      for (const auto& have : info.names) seen = seen || have == n;
      if (!seen) info.names.push_back(std::move(n));
    }
    const std::size_t N = std::min(info.names.size(), tables->fvar.instances.size());
    for (std::size_t k = 0; k < N; ++k) {
      info.instance_coordinates.push_back(tables->fvar.instances[k].coordinates);
      info.instance_names.push_back(instance_style_name(records, tables->fvar.instances[k].subfamily_name_id));
    }
  }
  // This copy must come before the move into the slot below, which leaves info without its
  // contents.
  font.variation = info;
  // Uses the same limit as the lookup. A larger font is not stored and leaves the slot's previous
  // entry in place.
  if (font.source->size() <= SMALL_FONT_BYTES) {
    VariationCacheSlot& slot = variation_cache();
    slot.info = std::move(info);
    slot.source = font.source;
    slot.face_index = font.face_index;
  }
  return std::nullopt;
}

// Unlike load_variation_info, this uses no cache and drops no duplicates: the three instance lists
// grow together, so index k means the same instance in each.
CoreResult<RawVariationTables> read_raw_variation_tables(const TrueTypeFont& font) {
  auto tables = read_fvar_axes_and_instances(font);
  if (!tables) return std::unexpected(std::move(tables.error()));
  RawVariationTables out;
  const auto& records = tables->name.name_records;
  for (const auto& a : tables->fvar.axes) {
    out.axes.push_back({find_name_record_for_axes(records, a.name_id).value_or(std::string{}), axis_units(a.min),
                        axis_units(a.default_value), axis_units(a.max)});
  }
  for (const auto& inst : tables->fvar.instances) {
    out.instance_names.push_back(find_name_record_for_axes(records, inst.subfamily_name_id).value_or(std::string{}));
    std::string decoded = find_name_record(records, inst.subfamily_name_id).value_or(std::string{});
    // In UTF-8 a zero byte occurs only as U+0000 itself, so erasing zeros cannot split a longer
    // character.
    std::erase(decoded, '\0');
    out.instance_names_decoded.push_back(std::move(decoded));
    out.instance_coordinates.push_back(inst.coordinates);
  }
  return out;
}

// Converts the coordinates to 16.16 and hands them to the engine. A face without bit 0x100 in its
// flags is refused before anything changes.
std::optional<CoreError> TrueTypeFont::set_variation_by_axes(const std::vector<float>& axes) {
  if ((face.face_flags & 0x100u) == 0) return invalid_argument_error();
  std::vector<std::int32_t> coords;
  coords.reserve(axes.size());
  for (float v : axes) {
    const double p = static_cast<double>(v) * 65536.0;
    // NaN must be caught first: both range comparisons are false for it, and the cast at the end
    // would be undefined.
    if (std::isnan(p)) {
      coords.push_back(0);
    } else if (p > 2147483647.0) {
      // Values beyond the 16.16 range saturate: 40000.0 scales to 2,621,440,000 and is stored as
      // 0x7FFFFFFF.
      coords.push_back(0x7FFFFFFF);
    } else if (p < -2147483648.0) {
      coords.push_back(static_cast<std::int32_t>(-2147483647 - 1));
    } else {
      // In range, the cast drops any remaining fraction toward zero; 1.5 becomes 98304.
      coords.push_back(static_cast<std::int32_t>(p));
    }
  }
  // Cached glyphs belong to the old coordinates, so they go before the engine is called, and stay
  // dropped even if it reports an error.
  clear_glyph_cache();
  const std::uint32_t code = fontengine::set_var_design_coordinates(face, static_cast<std::uint32_t>(coords.size()),
                                                                    coords.data(), coords.size());
  if (code != 0) return engine_error_to_oserror(static_cast<std::int32_t>(code));
  sync_face_info();
  return std::nullopt;
}

// Clears the glyph cache whatever the outcome and passes the engine's code back unconverted,
// unlike set_variation_by_axes.
std::uint32_t set_named_instance(TrueTypeFont& font, std::uint32_t instance) {
  font.clear_glyph_cache();
  return font.face.set_named_instance(instance);
}

}  // namespace mavrel::font::ttfont
