/*
 * Decodes a version 1 colour table into a graph of shared, immutable paint nodes, plus clip boxes
 * and an optional variation store. parse_colr_v1 checks the header, collects absolute layer
 * offsets, then hands each base glyph's offset to a single ColrPaintParser, which recurses through
 * children and remembers results. Inside the parser a null PaintRef means a paint could not be
 * reached, and a parent answers it by becoming an UnsupportedPaint with its own format. A
 * malformed layer, base glyph or clip list rejects the table. The layer offsets must be filled
 * before parsing starts, since the parser holds a reference to them.
 */
#include "fontengine/tt/colr.hpp"

#include <unordered_map>

namespace mavrel::fontengine {
namespace {

// The sign bit lands in bit 31, so 0xFFFF becomes 0xFFFF0000, which is -1.0 in 16.16. Callers
// check the range before reading.
std::int32_t fword(Bytes t, std::uint64_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(u16_at(t, static_cast<std::size_t>(at))) << 16);
}
std::int32_t ufword(Bytes t, std::uint64_t at) { return fword(t, at); }
// Going from 14 to 16 fraction bits is a factor of 4: 0x4000 (1.0) becomes 65536.
std::int32_t f2dot14(Bytes t, std::uint64_t at) { return std::int32_t{i16_at(t, static_cast<std::size_t>(at))} * 4; }

// These formats hand their own depth on to one child, so the depth bound does not limit them and
// chain_too_long counts them instead. Each must keep its child offset at byte 1, where that walk
// reads it.
bool is_single_child(std::uint8_t format) {
  switch (format) {
    case 10: case 12: case 14: case 16: case 18: case 20: case 22: case 24: case 26: case 28: case 30:
      return true;
    default:
      return false;
  }
}

PaintRef make(PaintVariant v) { return std::make_shared<const Paint>(Paint{std::move(v)}); }
PaintRef unsupported(std::uint8_t format) { return make(UnsupportedPaint{format}); }

std::optional<ColorLine> parse_color_line(Bytes t, std::uint64_t at, bool variable) {
  const auto extend = read_u8(t, at);
  const auto count = read_u16(t, at + 1);
  if (!extend || !count || *extend > 2) return std::nullopt;
  // A variable stop carries a four-byte delta index as well, so three stops need 3 + 30 = 33 bytes
  // instead of 21.
  const std::uint64_t stride = variable ? 10 : 6;
  if (!has_range(t, at, 3 + stride * *count)) return std::nullopt;
  ColorLine line;
  line.extend = *extend;
  line.is_variable = variable ? 1 : 0;
  line.stops.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t s = at + 3 + stride * i;
    ColorStop stop;
    stop.stop_offset = f2dot14(t, s);
    stop.palette_index = u16_at(t, static_cast<std::size_t>(s + 2));
    stop.alpha = u16_at(t, static_cast<std::size_t>(s + 4));
    if (variable) stop.var_index_base = u32_at(t, static_cast<std::size_t>(s + 6));
    line.stops.push_back(stop);
  }
  return line;
}

// Decodes paints once per (offset, depth): a paint reached from several
// parents is shared. Layers and composites nest at most kColrMaxDepth deep;
// a paint that starts a chain of more than kColrMaxChain single-child links
// yields nothing, like a paint beyond the depth bound.
class ColrPaintParser {
 public:
  ColrPaintParser(Bytes table, std::uint64_t layer_list, const std::vector<std::uint64_t>& layers)
      : t_(table), layer_list_(layer_list), layers_(layers) {}

  PaintRef parse(std::uint64_t p, std::uint32_t depth) {
    if (depth > kColrMaxDepth || p >= t_.size()) return nullptr;
    // Depth is at most 32 here, so it fits the low six bits: offset 100 at depth 3 gives 6403. It
    // belongs in the key because a paint that decodes near the root may hit the bound deeper down.
    const std::uint64_t key = (p << 6) | depth;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    PaintRef out = chain_too_long(p) ? nullptr : decode(p, depth);
    // Null results are remembered too. The same key cannot come up again while decode runs,
    // because single-child offsets point strictly forward and layers and composite children raise
    // the depth.
    memo_.emplace(key, out);
    return out;
  }

 private:
  // Walks the offsets in a loop before decode recurses along them, which bounds that recursion.
  // Thirty-two links ending in a solid fill pass; a 33rd link fails. A missing child offset ends
  // the walk and is left for decode to handle.
  bool chain_too_long(std::uint64_t p) const {
    std::uint32_t links = 0;
    std::uint64_t q = p;
    while (q < t_.size() && is_single_child(t_[static_cast<std::size_t>(q)])) {
      if (++links > kColrMaxChain) return true;
      const auto child = read_offset24(t_, q, 1);
      if (!child) break;
      q = *child;
    }
    return false;
  }

  PaintRef child_at(std::uint64_t p, std::uint64_t field, std::uint32_t depth) {
    const auto at = read_offset24(t_, p, field);
    return at ? parse(*at, depth) : nullptr;
  }

  PaintRef decode(std::uint64_t p, std::uint32_t d) {
    const Bytes t = t_;
    const std::uint8_t format = t[static_cast<std::size_t>(p)];
    const auto fits = [&](std::uint64_t end) { return has_range(t, p, end); };
    switch (format) {
      case 1: {
        if (!fits(6) || layer_list_ == 0) return unsupported(1);
        const std::uint64_t count = t[static_cast<std::size_t>(p + 1)];
        const std::uint64_t first = u32_at(t, static_cast<std::size_t>(p + 2));
        // The sum is 64-bit, so a first index near 0xFFFFFFFF cannot wrap past this test.
        if (first + count > layers_.size()) return unsupported(1);
        PaintColrLayers layers;
        layers.layers.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
          // The extra level is what stops a layer that leads back to its own paint: at depth 33
          // parse yields null, the paint at depth 32 becomes unsupported, and the ones around it
          // still succeed.
          PaintRef layer = parse(layers_[static_cast<std::size_t>(first + i)], d + 1);
          if (!layer) return unsupported(1);
          layers.layers.push_back(std::move(layer));
        }
        return make(std::move(layers));
      }
      case 2:
        if (!fits(5)) return unsupported(2);
        return make(PaintSolid{u16_at(t, static_cast<std::size_t>(p + 1)), u16_at(t, static_cast<std::size_t>(p + 3))});
      case 4:
      case 5:
      case 6:
      case 8: {
        const auto line_at = read_offset24(t, p, 1);
        if (!line_at) return unsupported(format);
        auto line = parse_color_line(t, *line_at, format == 5);
        if (!line) return unsupported(format);
        const std::uint64_t need = format == 4 ? 16 : format == 5 ? 20 : format == 6 ? 16 : 12;
        // The colour line is already decoded, so it is kept even when the table ends before the
        // coordinates.
        if (!fits(need)) return make(GradientWithoutGeometry{std::move(*line), format});
        if (format == 4 || format == 5) {
          PaintLinearGradient g{std::move(*line), fword(t, p + 4), fword(t, p + 6), fword(t, p + 8),
                                fword(t, p + 10), fword(t, p + 12), fword(t, p + 14), 0};
          if (format == 5) g.var_index_base = u32_at(t, static_cast<std::size_t>(p + 16));
          return make(std::move(g));
        }
        if (format == 6) {
          // The table stores x0, y0, r0, x1, y1, r1 while the struct keeps both radii last, hence
          // the reads at 8 and 14 come at the end.
          return make(PaintRadialGradient{std::move(*line), fword(t, p + 4), fword(t, p + 6), fword(t, p + 10),
                                          fword(t, p + 12), ufword(t, p + 8), ufword(t, p + 14)});
        }
        return make(PaintSweepGradient{std::move(*line), fword(t, p + 4), fword(t, p + 6), f2dot14(t, p + 8),
                                       f2dot14(t, p + 10)});
      }
      case 10: {
        PaintRef child = child_at(p, 1, d);
        if (!child || !fits(6)) return unsupported(10);
        return make(PaintGlyph{u16_at(t, static_cast<std::size_t>(p + 4)), std::move(child)});
      }
      case 11:
        if (!fits(3)) return unsupported(11);
        return make(PaintColrGlyph{u16_at(t, static_cast<std::size_t>(p + 1))});
      case 12: {
        // The matrix sits behind its own offset, also measured from the paint's start. Its 24
        // bytes are six 32-bit values in the order xx, yx, xy, yy, dx, dy.
        const auto affine = read_offset24(t, p, 4);
        if (!affine) return unsupported(12);
        PaintRef child = child_at(p, 1, d);
        if (!child || !has_range(t, *affine, 24)) return unsupported(12);
        const auto v = [&](int i) { return i32_at(t, static_cast<std::size_t>(*affine + 4 * i)); };
        return make(PaintTransform{std::move(child), v(0), v(1), v(2), v(3), v(4), v(5)});
      }
      case 14: {
        PaintRef child = child_at(p, 1, d);
        if (!child) return unsupported(14);
        if (!fits(8)) return make(TruncatedTransform{std::move(child), 14});
        return make(PaintTranslate{std::move(child), fword(t, p + 4), fword(t, p + 6)});
      }
      case 16:
      case 18:
      case 20:
      case 22: {
        // A uniform scale stores one factor for both axes, which moves the centre from byte 8 to
        // byte 6. Formats 16, 18, 20 and 22 thus need 8, 12, 6 and 10 bytes.
        const bool uniform = format >= 20;
        const bool centered = format == 18 || format == 22;
        const std::uint64_t need = uniform ? (centered ? 10 : 6) : (centered ? 12 : 8);
        if (!fits(need)) return unsupported(format);
        PaintScale s;
        s.scale_x = f2dot14(t, p + 4);
        s.scale_y = uniform ? s.scale_x : f2dot14(t, p + 6);
        if (centered) {
          const std::uint64_t c = uniform ? 6 : 8;
          s.center_x = fword(t, p + c);
          s.center_y = fword(t, p + c + 2);
        }
        s.child = child_at(p, 1, d);
        if (!s.child) return unsupported(format);
        return make(std::move(s));
      }
      case 24:
      case 26: {
        PaintRef child = child_at(p, 1, d);
        if (!child) return unsupported(format);
        if (!fits(6)) return unsupported(format);
        PaintRotate r{nullptr, f2dot14(t, p + 4), 0, 0};
        if (format == 26) {
          // Format 26 ends in one of three ways by the bytes left: under 8 is unsupported, 8 or 9
          // keeps the child in a truncated transform, 10 or more reads the centre.
          if (!fits(8)) return unsupported(26);
          if (!fits(10)) return make(TruncatedTransform{std::move(child), 26});
          r.center_x = fword(t, p + 6);
          r.center_y = fword(t, p + 8);
        }
        r.child = std::move(child);
        return make(std::move(r));
      }
      case 28:
      case 30: {
        PaintRef child = child_at(p, 1, d);
        if (!child) return unsupported(format);
        const std::uint64_t need = format == 30 ? 12 : 8;
        if (!fits(need)) {
          TruncatedSkew ts{std::move(child), format, std::nullopt, std::nullopt};
          // Each angle is kept when its own two bytes are present: with 7 bytes left the x angle
          // is set and the y angle stays empty.
          if (fits(6)) ts.x_skew_angle = f2dot14(t, p + 4);
          if (fits(8)) ts.y_skew_angle = f2dot14(t, p + 6);
          return make(std::move(ts));
        }
        PaintSkew s{std::move(child), f2dot14(t, p + 4), f2dot14(t, p + 6), 0, 0};
        if (format == 30) {
          s.center_x = fword(t, p + 8);
          s.center_y = fword(t, p + 10);
        }
        return make(std::move(s));
      }
      case 32: {
        PaintRef source = child_at(p, 1, d + 1);
        if (!source || !fits(5)) return unsupported(32);
        const std::uint8_t mode = t[static_cast<std::size_t>(p + 4)];
        const auto backdrop_at = read_offset24(t, p, 5);
        // A zero, cut-off or out-of-table backdrop offset keeps the source alone, whereas a
        // backdrop whose offset is good but which yields null makes the whole composite
        // unsupported.
        if (!backdrop_at) return make(CompositeWithoutBackdrop{std::move(source), mode});
        PaintRef backdrop = parse(*backdrop_at, d + 1);
        if (!backdrop) return unsupported(32);
        return make(PaintComposite{std::move(source), mode, std::move(backdrop)});
      }
      default:
        // Variable formats without a case above, such as 3 or 13, also land here, and their
        // children are not followed.
        return unsupported(format);
    }
  }

  Bytes t_;
  std::uint64_t layer_list_;
  const std::vector<std::uint64_t>& layers_;
  std::unordered_map<std::uint64_t, PaintRef> memo_;
};

}  // namespace

// Offsets count from base, not from the field that holds them: base 100, field 1 and a stored 20
// give 120. As zero is refused, the target always lies past base, which keeps single-child chains
// moving forward.
std::optional<std::uint64_t> read_offset24(Bytes table, std::uint64_t base, std::uint64_t field) {
  const auto off = read_u24(table, base + field);
  if (!off || *off == 0) return std::nullopt;
  const std::uint64_t target = base + *off;
  if (target >= table.size()) return std::nullopt;
  return target;
}

std::optional<ColrV1Table> parse_colr_v1(Bytes t, std::size_t coord_count) {
  if (t.size() < 26 || u16_at(t, 0) != 1) return std::nullopt;
  const std::uint64_t base_list = u32_at(t, 14);
  if (base_list == 0) return std::nullopt;
  const std::uint64_t layer_list = u32_at(t, 18);
  const std::uint64_t clip_list = u32_at(t, 22);
  ColrV1Table out;
  // The store offset fills bytes 30 to 33, so a shorter table has no store. One that fails to
  // parse leaves the field empty without rejecting the table.
  if (t.size() >= 34) {
    const std::uint64_t store_at = u32_at(t, 30);
    if (store_at != 0) {
      auto store = parse_item_variation_store(t, store_at, static_cast<std::uint16_t>(coord_count));
      if (store) out.variation_store = std::move(*store);
    }
  }
  if (layer_list != 0) {
    const auto count = read_u32(t, layer_list);
    // Checking the range before reserving ties the allocation to the table's real size, and the
    // 64-bit factor keeps a huge count from wrapping.
    if (!count || !has_range(t, layer_list, 4 + 4ull * *count)) return std::nullopt;
    out.layer_offsets.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
      // Stored offsets are relative to the layer list. They are not checked here; parse yields
      // null for one past the table's end when a paint uses it.
      out.layer_offsets.push_back(layer_list + u32_at(t, static_cast<std::size_t>(layer_list + 4 + 4 * i)));
    }
  }
  const auto base_count = read_u32(t, base_list);
  if (!base_count || !has_range(t, base_list, 4 + 6ull * *base_count)) return std::nullopt;
  // One parser serves the whole list, so base glyphs that share paints also share its memo.
  ColrPaintParser parser(t, layer_list, out.layer_offsets);
  for (std::uint64_t i = 0; i < *base_count; ++i) {
    const std::size_t rec = static_cast<std::size_t>(base_list + 4 + 6 * i);
    const std::uint32_t glyph = u16_at(t, rec);
    PaintRef paint = parser.parse(base_list + u32_at(t, rec + 2), 0);
    // The glyph stays in the map with a marker, so one unreachable paint does not cost the others.
    if (!paint) paint = unsupported(255);
    out.base_glyph_paints[glyph] = std::move(paint);
  }
  if (clip_list != 0) {
    const auto format = read_u8(t, clip_list);
    const auto count = read_u32(t, clip_list + 1);
    if (!format || *format != 1 || !count || !has_range(t, clip_list, 5 + 7ull * *count)) return std::nullopt;
    out.clips.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
      const std::uint64_t rec = clip_list + 5 + 7 * i;
      ClipRecord clip;
      clip.start_glyph = u16_at(t, static_cast<std::size_t>(rec));
      clip.end_glyph = u16_at(t, static_cast<std::size_t>(rec + 2));
      // Box offsets count from the clip list while rec is absolute, so the field is passed
      // relative to the list: 9 for the first record, 16 for the second.
      const auto box = read_offset24(t, clip_list, rec + 4 - clip_list);
      // One unusable box rejects the whole table, decoded paints included.
      if (!box || !has_range(t, *box, 9)) return std::nullopt;
      const std::uint8_t box_format = t[static_cast<std::size_t>(*box)];
      if (box_format != 1 && box_format != 2) return std::nullopt;
      clip.x_min = i16_at(t, static_cast<std::size_t>(*box + 1));
      clip.y_min = i16_at(t, static_cast<std::size_t>(*box + 3));
      clip.x_max = i16_at(t, static_cast<std::size_t>(*box + 5));
      clip.y_max = i16_at(t, static_cast<std::size_t>(*box + 7));
      if (box_format == 2) clip.var_index_base = read_u32(t, *box + 9).value_or(0);
      out.clips.push_back(clip);
    }
  }
  return out;
}

}  // namespace mavrel::fontengine
