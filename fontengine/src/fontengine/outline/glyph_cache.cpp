// The per-face glyph record cache.
#include "fontengine/outline/glyph_cache.hpp"

#include <algorithm>

#include "fontengine/tt/cff.hpp"
#include "support/invariant.hpp"

namespace mavrel::fontengine {

namespace {

// The glyf reader in its plain font-unit setting, with a composite's own
// instructions kept and gvar deltas at the face's coordinates.
FontResult<GlyphRecord> read_glyf(const ParsedTables& t, std::uint16_t glyph) {
  GlyfLoadContext ctx;
  ctx.keep_instructions = true;
  // With every coordinate at 0 the context gets no gvar pointer, so the glyph loads in its default
  // shape; the pointer borrows from t for this call.
  if (t.gvar && variation_coords_active(t)) {
    ctx.variations = &*t.gvar;
    ctx.coords = t.normalized;
    ctx.fine_rounding = true;
  }
  return load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, glyph, t.hmtx, ctx);
}

// Moves the record into one const allocation that the cache and its callers can share; an error
// passes through.
FontResult<SharedGlyphRecord> shared(FontResult<GlyphRecord> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::make_shared<const GlyphRecord>(std::move(*r));
}

}  // namespace

bool variation_coords_active(const ParsedTables& tables) {
  return std::any_of(tables.normalized.begin(), tables.normalized.end(), [](std::int32_t c) { return c != 0; });
}

FontResult<SharedGlyphRecord> load_glyph_record(const ParsedTables& t, std::uint16_t glyph) {
  // A CFF table wins over CFF2, and glyf is read when the face has neither.
  if (t.cff) return shared(load_cff_glyph(*t.cff, glyph));
  if (!t.cff2) return shared(read_glyf(t, glyph));
  return shared(load_cff2_glyph(*t.cff2, glyph, t.normalized_f2dot14));
}

FontResult<SharedGlyphRecord> fetch_glyph_outline(ParsedTables& t, std::uint16_t glyph) {
  if (t.cff) return shared(load_cff_glyph(*t.cff, glyph));
  GlyphRecordCache& cache = t.glyph_cache;
  invariant(cache.borrow() >= 0, "glyph record cache is borrowed exclusively");
  // The count is 0 when free, positive while a lookup reads the map and -1 while an insert writes
  // it.
  ++cache.borrow();
  auto hit = cache.map().find(glyph);
  // Copying the pointer keeps the record alive after the borrow ends.
  SharedGlyphRecord found = hit != cache.map().end() ? hit->second : nullptr;
  --cache.borrow();
  if (found) return found;
  // No borrow is held during the read, so a nested fetch on this face would still pass the checks.
  auto read = t.cff2 ? shared(load_cff2_glyph(*t.cff2, glyph, t.normalized_f2dot14)) : shared(read_glyf(t, glyph));
  if (!read) return read;
  invariant(cache.borrow() == 0, "glyph record cache is already borrowed");
  cache.borrow() = -1;
  cache.map()[glyph] = *read;
  cache.borrow() = 0;
  return read;
}

}  // namespace mavrel::fontengine
