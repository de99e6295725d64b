// Face records: opening a face from shared font bytes, opening one from a
// template face's parsed tables, and the refreshes of the record after size
// and charmap changes.
#include "fontengine/handles/face.hpp"

#include <algorithm>
#include <cstring>

#include "fontengine/font/detect.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/tt/cff.hpp"

namespace mavrel::fontengine {
namespace {

// Code 2 when one of head, cmap, hhea, hmtx and vhea (in that order) runs
// past the end of the data; reading failures of the directory are passed by.
bool tables_run_past_data(Bytes data, std::uint32_t face_index) {
  // Only the low 16 bits pick the font in a collection: index 0x20001 looks at font 1.
  auto ttc = read_ttc_header(data, static_cast<std::uint16_t>(face_index & 0xFFFF));
  if (!ttc) return false;
  auto dir = read_offset_table(data, ttc->offset);
  if (!dir) return false;
  for (const char* tag : {"head", "cmap", "hhea", "hmtx", "vhea"}) {
    const std::uint32_t t = (std::uint32_t(std::uint8_t(tag[0])) << 24) | (std::uint32_t(std::uint8_t(tag[1])) << 16) |
                            (std::uint32_t(std::uint8_t(tag[2])) << 8) | std::uint8_t(tag[3]);
    for (const TableRecord& r : *dir) {
      if (r.tag != t) continue;
      // The sum is taken in 64 bits because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10
      // in 32 bits and pass. A table ending exactly at the end of the data is accepted.
      if (std::uint64_t{r.offset} + r.length > data.size()) return true;
      break;
    }
  }
  return false;
}

// An unknown sfVersion is recoded by data length: 16 bytes or fewer, including none, give
// InvalidStreamOperation, and 17 or more give BrokenFile. Data starting with 0x80 skips this and
// gets UnknownFileFormat from error_code. The empty test must come before data[0].
std::uint32_t open_error_code(FontError error, Bytes data) {
  if (error.kind() == FontErrorKind::InvalidTrueTypeFont && error.text().starts_with("unknown sfVersion") &&
      !(!data.empty() && data[0] == 0x80)) {
    return data.size() >= 17 ? face_code::BrokenFile : face_code::InvalidStreamOperation;
  }
  return error_code(std::move(error));
}

// A face whose loader selected no charmap takes its Unicode one (a Type 1
// face: its built-in Unicode charmap, the first).
void select_default_charmap(FaceCore& core) {
  if (core.unicode_charmap >= 0) return;
  if (core.format.kind == FontFormat::Kind::Type1) {
    core.unicode_charmap = 0;
    return;
  }
  if (!core.parsed_tables) return;
  if (auto u = find_unicode_cmap_record(core.parsed_tables->cmap->records)) {
    core.unicode_charmap = static_cast<std::int64_t>(*u);
  }
}

std::uint32_t cvt_offset(const ParsedTables& t) {
  for (const TableRecord& r : t.directory) {
    if (r.tag == make_tag("cvt ")) return r.offset;
  }
  return 0;
}

bool same_bytes(Bytes held, Bytes data) {
  if (held.size() != data.size()) return false;
  // Equal addresses skip the comparison, and the empty test keeps memcmp from being called with
  // possibly null pointers.
  return held.data() == data.data() || held.empty() || std::memcmp(held.data(), data.data(), held.size()) == 0;
}

FaceSize face_size_of(const FaceCore& core) {
  return FaceSize{core.size, core.size_metrics, core.shared_state, core.hinter_cells,
                  std::make_shared<const std::uint8_t>(0)};
}

SizeInfo size_info_of(const SizeMetrics& m) {
  return {m.x_ppem, m.y_ppem, m.x_scale, m.y_scale, m.ascender, m.descender, m.height, m.max_advance};
}

}  // namespace

FaceResult<FontFace> open_face(const FontLibrary& library, SharedBytes source, std::uint32_t face_index,
                               float requested_size) {
  // Static, so that the reference, and the address later stored in face.stream, stay valid when
  // source is null.
  static const std::vector<std::uint8_t> kEmpty;
  const std::vector<std::uint8_t>& bytes = source ? *source : kEmpty;
  const Bytes data(bytes);
  if (tables_run_past_data(data, face_index)) return std::unexpected(face_code::UnknownFileFormat);
  // The face borrows the file and its tables from the shared buffer.
  const TableBytes file = source ? TableBytes::borrow(source, bytes.data(), bytes.size()) : TableBytes{};
  auto loaded = open_face_from_bytes(data, face_index, requested_size, &file);
  if (!loaded) return std::unexpected(open_error_code(std::move(loaded.error()), data));
  FaceCore core = std::move(*loaded);
  core.glyph_cache = std::make_shared<FaceGlyphCache>();
  if (core.parsed_tables && core.parsed_tables->cff) {
    const CffFont& cff = *core.parsed_tables->cff;
    // A library seed other than 0 overrides the font's own initial seed.
    cff.random_state.set(library.seed_setting != 0 ? library.seed_setting : cff.initial_random_seed);
  }
  select_default_charmap(core);
  if (core.type1 && core.type1->mm && core.blend_weights.empty()) core.blend_weights = core.type1->mm->weight_vector;
  reset_face_size_state(core);
  core.glyph_cache->entries.clear();
  FontFace face;
  build_public_face(face, std::move(core), library.settings);
  face.stream.data = bytes.data();
  face.stream.size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
  // Holding the buffer keeps stream.data valid; moving the shared pointer leaves the vector where
  // it is.
  face.source = std::move(source);
  return face;
}

// Builds a second face by copying the template's core and replacing the state that belongs to one
// face. An empty result means that sharing does not apply, not that the font is bad: it takes
// interpreter setting 40, the template's face index, equal bytes and an Sfnt font without
// variation axes, CFF or CFF2 tables.
std::optional<FontFace> open_face_sharing_tables(const FontLibrary& library, const FontFace& tmpl, Bytes data,
                                                 std::int32_t face_index) {
  if (library.interpreter_setting != 40 || face_index != tmpl.face_index || !tmpl.core) return std::nullopt;
  FaceCore core;
  {
    auto t = tmpl.core.borrow();
    if (!t->parsed_tables || t->format.kind != FontFormat::Kind::Sfnt) return std::nullopt;
    const ParsedTables& p = *t->parsed_tables;
    // Parsed from these very bytes (the address the template was opened
    // from), or from bytes equal to them.
    const bool same_address = tmpl.stream.data == data.data() && p.font_bytes.size() == data.size();
    if (!same_address && !same_bytes(p.font_bytes, data)) return std::nullopt;
    if ((p.fvar && !p.fvar->axes.empty()) || p.cff || p.cff2 || p.variations_active != 0 ||
        p.interpreter_version != 40) {
      return std::nullopt;
    }
    core = *t;
    // A copy of the parsed tables with fresh, empty caches.
    core.parsed_tables = share_parsed_tables(ParsedTables(p));
  }
  // The copied core brought the template's state along, so it is replaced here. The shared state
  // is built from core.parsed_tables and so must follow their replacement above.
  core.shared_state = new_face_shared_state(core.parsed_tables, core.italic);
  core.hinter_cells = new_face_state_cells();
  core.glyph_cache = std::make_shared<FaceGlyphCache>();
  core.raster_pool.reset();
  reset_face_size_state(core);

  const std::size_t charmap_count = list_face_charmaps(core).size();
  const std::int64_t selected = core.unicode_charmap;
  // With three charmaps, a selection of 2 is kept, while 3 or a negative value becomes -1.
  const std::int32_t charmap_index =
      selected >= 0 && static_cast<std::uint64_t>(selected) < charmap_count && selected <= 0x7FFFFFFF
          ? static_cast<std::int32_t>(selected)
          : -1;
  // Taken after the resets above, since it picks up the size and state from core. The handle must
  // be read before the size is moved into the list, and info and cvt before core is moved into its
  // cell.
  FaceSize size = face_size_of(core);
  const SizeHandle handle = size.handle();
  const SizeInfo info = size_info_of(core.size_metrics);
  SizeList list;
  list.active = handle;
  list.sizes.push_back(std::move(size));
  const std::uint32_t cvt = cvt_offset(*core.parsed_tables);

  // Starts from the template so that the rest of its public record carries over; the cells
  // assigned below are new, so changes to them do not reach the template.
  FontFace face = tmpl;
  face.core = SharedCell<FaceCore>::make(std::move(core));
  face.sizes = SharedCell<SizeList>::make(std::move(list));
  face.active_size = handle;
  face.size_info = info;
  face.charmap_index = charmap_index;
  if (tmpl.info.palette_data) {
    face.info.palette_data = SharedCell<PaletteData>::make(PaletteData(*tmpl.info.palette_data.borrow()));
  }
  face.foreground_set = SharedCell<bool>::make(false);
  face.foreground_color = SharedCell<std::uint32_t>::make(0);
  face.transform = {0x10000, 0, 0, 0x10000};
  face.delta = {0, 0};
  face.hinting_option = 0;
  face.settings = library.settings;
  face.stream.cvt_offset = cvt;
  if (tmpl.source && same_bytes(*tmpl.source, data)) {
    face.source = tmpl.source;
    face.stream.data = tmpl.source->data();
  } else {
    // No owner is held in this case, so the caller must keep data alive for as long as stream.data
    // is used.
    face.source.reset();
    face.stream.data = data.data();
  }
  face.stream.size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 0xFFFFFFFFu));
  return face;
}

// Rebuilds the active size from core and puts it in place of the old list entry. Without an active
// handle, or when it is not in the list, active_size becomes 0 and the list is left alone, but
// size_info is refreshed either way.
void FontFace::update_size_info() {
  auto c = core.borrow();
  FaceSize fresh = face_size_of(*c);
  {
    auto list = sizes.borrow_mut();
    SizeHandle found = 0;
    if (list->active) {
      for (FaceSize& s : list->sizes) {
        if (s.handle() == *list->active) {
          // Must come before the assignment below, which overwrites the old cell.
          fresh.handle_cell = s.handle_cell;  // keeps its handle
          s = std::move(fresh);
          found = s.handle();
          break;
        }
      }
    }
    active_size = found;
  }
  size_info = size_info_of(c->size_metrics);
}

void FontFace::update_charmap_index() {
  auto c = core.borrow();
  const std::int64_t selected = c->unicode_charmap;
  const std::size_t count = list_face_charmaps(*c).size();
  const auto u = static_cast<std::uint64_t>(selected);
  // A negative selection turns into a huge unsigned value, -1 into 2^64 − 1, so the first test
  // rejects it together with anything beyond int32.
  charmap_index = u < 0x80000000u && u < count ? static_cast<std::int32_t>(u) : -1;
}

// Copies the core only when there is no snapshot yet or the cell's identity or generation differs
// from the recorded one. Identity is compared too because a replacement cell could carry the same
// generation. Callers still holding an earlier snapshot keep it unchanged.
std::shared_ptr<const FaceCore> FontFace::core_snapshot() const {
  if (!snapshot_ || snapshot_cell_ != core.identity() || snapshot_generation_ != core.generation()) {
    auto c = core.borrow();
    snapshot_ = std::make_shared<const FaceCore>(*c);
    snapshot_cell_ = core.identity();
    snapshot_generation_ = core.generation();
  }
  return snapshot_;
}

}  // namespace mavrel::fontengine
