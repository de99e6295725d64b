/*
 * Decodes an 'fvar' table into an FvarTable in one pass. The header is checked first, and one size
 * test then covers the axis and instance arrays, so the loops after it read without further
 * checks. The first failed check ends the parse with an error, so no partial table is returned.
 */
#include "fontengine/tt/fvar.hpp"

namespace mavrel::fontengine {

FontResult<FvarTable> parse_fvar(Bytes t) {
  if (t.size() < 20) return invalid_truetype_font("fvar table too short (need 20 bytes)");
  if (u32_at(t, 0) != 0x00010000u) return invalid_truetype_font("unsupported fvar version");
  const std::uint16_t axis_count = u16_at(t, 8);
  // Below 0x3FFF axes the larger instance size still fits its 16-bit field: 4 * 16382 + 6 = 65534.
  if (axis_count == 0 || axis_count >= 0x3FFF) return invalid_truetype_font("invalid fvar axis count");
  if (u16_at(t, 10) != 20) return invalid_truetype_font("invalid fvar axis size");
  const std::size_t instance_size = u16_at(t, 14);
  // An instance holds 4 bytes of name id and flags, 4 bytes per axis, and optionally a 2-byte
  // PostScript name id. With 2 axes the size must be 12 or 14.
  const bool with_ps_name = instance_size == 4u * axis_count + 6;
  if (instance_size != 4u * axis_count + 4 && !with_ps_name) return invalid_truetype_font("invalid fvar instance size");
  const std::uint16_t instance_count = u16_at(t, 12);
  if (instance_count >= 0x7F00) return invalid_truetype_font("invalid fvar instance count");
  const std::size_t axes_at = u16_at(t, 4);
  if (t.size() < axes_at + 20 * std::size_t{axis_count} + instance_size * instance_count) {
    return invalid_truetype_font("fvar instance array too short");
  }
  FvarTable out;
  out.axis_count = axis_count;
  out.instance_count = instance_count;
  out.axes.resize(axis_count);
  for (std::size_t i = 0; i < axis_count; ++i) {
    const std::size_t a = axes_at + 20 * i;
    out.axes[i] = FvarAxis{u32_at(t, a), i32_at(t, a + 4), i32_at(t, a + 8), i32_at(t, a + 12), u16_at(t, a + 16),
                           u16_at(t, a + 18)};
  }
  out.instances.resize(instance_count);
  const std::size_t inst_at = axes_at + 20 * std::size_t{axis_count};
  for (std::size_t i = 0; i < instance_count; ++i) {
    const std::size_t p = inst_at + instance_size * i;
    FvarInstance& inst = out.instances[i];
    inst.subfamily_name_id = u16_at(t, p);
    inst.coordinates.resize(axis_count);
    for (std::size_t k = 0; k < axis_count; ++k) inst.coordinates[k] = i32_at(t, p + 4 + 4 * k);
    if (with_ps_name) {
      inst.postscript_name_id = u16_at(t, p + 4 + 4 * std::size_t{axis_count});
      // 0xFFFF in the file means that the instance has no PostScript name.
      inst.has_postscript_name = inst.postscript_name_id != 0xFFFF;
    }
  }
  return out;
}

}  // namespace mavrel::fontengine
