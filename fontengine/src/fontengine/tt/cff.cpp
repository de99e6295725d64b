// 'CFF ' and 'CFF2' tables: INDEX and DICT data, the Top and Private DICTs,
// the string index, charsets, Font DICTs with their glyph map, and the CFF2
// variation store. Offsets stored in the table count from its start; every
// multi-byte integer is big-endian.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "fontengine/tt/cff.hpp"
#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

// Selects the table dialect. It decides the width of an INDEX count, which DICT bytes are
// operators, whether FDSelect format 4 is accepted, and the prefix and kind of errors.
enum class CffFlavor : std::uint8_t { Cff, Cff2 };

// Adds the table prefix to an INDEX error. The kind passed in counts for CFF alone; a CFF2 failure
// is InvalidFontTable whatever the caller chose. parse_cff2 compares the finished texts, so prefix
// and wording matter beyond display.
FontError cff_index_error(CffFlavor flavor, FontErrorKind cff_kind, const char* what) {
  if (flavor == CffFlavor::Cff2) return FontError(FontErrorKind::InvalidFontTable, std::string("CFF2: ") + what);
  return FontError(cff_kind, std::string("CFF: ") + what);
}

// Reads one INDEX: a count, the byte width of the offsets, count + 1 offsets, then the data. The
// items are views into the table, so they last no longer than its bytes. The end position is where
// parse_cff looks for the INDEX that follows.
FontResult<CffIndex> read_cff_index_any(Bytes table, std::uint64_t offset, CffFlavor flavor) {
  const unsigned count_size = flavor == CffFlavor::Cff2 ? 4 : 2;
  if (!has_range(table, offset, count_size)) {
    return std::unexpected(cff_index_error(flavor, FontErrorKind::InvalidTrueTypeFont, "INDEX count overflow"));
  }
  const std::size_t at = static_cast<std::size_t>(offset);
  const std::uint64_t count = count_size == 4 ? u32_at(table, at) : u16_at(table, at);
  CffIndex index;
  // An empty INDEX is the count alone, with no offset width or offsets after it. A CFF INDEX at
  // 100 then ends at 102, a CFF2 one at 104.
  if (count == 0) {
    index.end = offset + count_size;
    return index;
  }
  const std::uint64_t off_size_at = offset + count_size;
  if (!has_range(table, off_size_at, 1)) {
    return std::unexpected(cff_index_error(flavor, FontErrorKind::InvalidTrueTypeFont, "INDEX offSize missing"));
  }
  const unsigned off_size = table[static_cast<std::size_t>(off_size_at)];
  if (off_size == 0 || off_size > 4) {
    return std::unexpected(cff_index_error(flavor, FontErrorKind::InvalidFontTable, "invalid INDEX offSize"));
  }
  const std::uint64_t array_at = off_size_at + 1;
  // The whole offset array must be there before anything is reserved, so that
  // a huge count never leads to a huge reservation.
  if (!has_range(table, array_at, (count + 1) * off_size)) {
    return std::unexpected(cff_index_error(flavor, FontErrorKind::InvalidFontTable, "INDEX offset overflow"));
  }
  // Stored offsets are 1-based from here, which is why 1 is subtracted below. With offsets 1, 4
  // and 6 the items are bytes 0 to 2 and 3 to 4 after base, and the INDEX ends at base + 5.
  const std::uint64_t base = array_at + (count + 1) * off_size;
  auto offset_at = [&](std::uint64_t i) {
    std::uint32_t v = 0;
    const std::size_t p = static_cast<std::size_t>(array_at + i * off_size);
    // Big-endian, for widths of 1 to 4 bytes; the width check above is what makes 32 bits enough.
    for (unsigned k = 0; k < off_size; ++k) v = (v << 8) | table[p + k];
    return std::uint64_t{v};
  };
  index.items.reserve(static_cast<std::size_t>(count));
  std::uint64_t start = offset_at(0);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t next = offset_at(i + 1);
    // Zero has to be refused before the arithmetic below, because base + next - 1 would point in
    // front of the data. Equal offsets are fine and give an empty item.
    if (start == 0 || next == 0) {
      return std::unexpected(cff_index_error(flavor, FontErrorKind::InvalidTrueTypeFont, "INDEX offset underflow"));
    }
    if (next < start) {
      return std::unexpected(
          cff_index_error(flavor, FontErrorKind::InvalidTrueTypeFont, "INDEX offsets out of order"));
    }
    // start <= next holds here, so bounding the end of the item bounds its start as well and the
    // subspan stays inside the table.
    if (base + next - 1 > table.size()) {
      return std::unexpected(cff_index_error(flavor, FontErrorKind::InvalidTrueTypeFont, "INDEX object overflow"));
    }
    index.items.push_back(table.subspan(static_cast<std::size_t>(base + start - 1),
                                        static_cast<std::size_t>(next - start)));
    start = next;
  }
  index.end = base + start - 1;
  return index;
}

// Real numbers: nibbles to text, parsed as a decimal number, times 65536.
DictNumber read_dict_real(Bytes dict, std::uint64_t position) {
  std::string text;
  std::uint64_t p = position + 1;
  bool ended = false;
  // Each byte gives its high nibble first, and the text stops at the first 0xF nibble, even in the
  // middle of a byte. Bytes 1E 1A 5F give the text 1.5, so fixed is 98304 and integer is 1. Nibble
  // 0xD adds nothing to the text.
  while (p < dict.size() && !ended) {
    const std::uint8_t byte = dict[static_cast<std::size_t>(p++)];
    for (int half = 0; half < 2 && !ended; ++half) {
      const unsigned nibble = half == 0 ? byte >> 4 : byte & 0x0F;
      if (nibble <= 9) {
        text.push_back(static_cast<char>('0' + nibble));
      } else if (nibble == 0xA) {
        text.push_back('.');
      } else if (nibble == 0xB) {
        text.push_back('E');
      } else if (nibble == 0xC) {
        text += "E-";
      } else if (nibble == 0xE) {
        text.push_back('-');
      } else if (nibble == 0xF) {
        ended = true;
      }
    }
  }
  // Without an end nibble the operand is a default one and the DICT counts as used up, so
  // walk_cff_dict stops there without an error and without meeting another operator.
  if (!ended) return DictNumber{DictOperand{}, dict.size()};
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that is not one whole number, such as one with two decimal points, counts as 0 instead of
  // failing the DICT.
  if (ec != std::errc() || end != text.data() + text.size()) value = 0.0;
  const double product = value * 65536.0;
  std::int32_t fixed;
  // Clamped before the cast, since converting a double outside the int32 range is undefined. The
  // low limit is one above INT32_MIN, so both limits have the same magnitude.
  if (product >= 2147483647.0) {
    fixed = 0x7FFFFFFF;
  } else if (product <= -2147483647.0) {
    fixed = -0x7FFFFFFF;
  } else {
    fixed = static_cast<std::int32_t>(std::round(product));
  }
  // The shift rounds down, not towards zero: -1.5 is -98304 in 16.16 and gives the integer -2.
  return DictNumber{DictOperand{fixed >> 16, fixed}, p};
}

// Pairs an integer with its 16.16 form, which saturates from 32768 up and from -32768 down. 32767
// becomes 2147418112, while 40000 becomes 0x7FFFFFFF. The integer member keeps the full value,
// which table offsets above 32767 depend on.
DictOperand dict_integer_operand(std::int32_t v) {
  std::int32_t fixed;
  if (v >= 32768) {
    fixed = 0x7FFFFFFF;
  } else if (v <= -32768) {
    fixed = -0x7FFFFFFF;
  } else {
    fixed = v * 65536;
  }
  return DictOperand{v, fixed};
}

// A DICT walk: operands are collected, each operator is handed to `on_op`
// with the operands before it, then the operands are emptied. `is_operator`
// tells which bytes are operators.
template <class IsOperator, class OnOp>
FontResult<void> walk_cff_dict(Bytes dict, IsOperator is_operator, const char* escape_error, OnOp on_op) {
  // Operands wait here until an operator takes them. The span handed to on_op views this vector,
  // so it must not be kept after the call. Operands behind the last operator are dropped without
  // an error.
  std::vector<DictOperand> operands;
  std::uint64_t p = 0;
  while (p < dict.size()) {
    const std::uint8_t b = dict[static_cast<std::size_t>(p)];
    if (!is_operator(b)) {
      auto number = read_dict_number(dict, p);
      if (!number) return std::unexpected(std::move(number.error()));
      operands.push_back(number->operand);
      // The returned position is past p for each number form, so the loop makes progress.
      p = number->next;
      continue;
    }
    unsigned op = b;
    ++p;
    // Byte 12 opens a two-byte operator, folded into one number: 12 followed by 7 becomes 0x0C07.
    // That keeps escaped operators apart from one-byte ones, which are at most 255.
    if (b == 12) {
      if (p >= dict.size()) return std::unexpected(FontError::invalid_argument(escape_error));
      op = 0x0C00 | dict[static_cast<std::size_t>(p++)];
    }
    auto r = on_op(op, std::span<const DictOperand>(operands));
    if (!r) return r;
    operands.clear();
  }
  return {};
}

// Reads one operand as a string id. A missing operand or one outside 0 to 0xFFFF gives a default
// CffSid, not an error. The unsigned cast lets a single comparison catch negatives too: -1 becomes
// 0xFFFFFFFF.
CffSid cff_sid_entry(std::span<const DictOperand> operands, std::size_t which) {
  if (operands.size() <= which) return {};
  const auto v = static_cast<std::uint32_t>(operands[which].integer);
  if (v >= 0x10000) return {};
  return CffSid{true, static_cast<std::uint16_t>(v)};
}

// String entries take the operand nearest to the operator; extra ones before it are ignored.
CffSid cff_last_sid(std::span<const DictOperand> operands) {
  return operands.empty() ? CffSid{} : cff_sid_entry(operands, operands.size() - 1);
}

// Lets numeric entries accept an operator without operands: they get a default DictOperand instead
// of an error.
DictOperand cff_last_or_zero(std::span<const DictOperand> operands) {
  return operands.empty() ? DictOperand{} : operands.back();
}

// Parses a Top DICT, and also a Font DICT, since read_cff_font_dicts goes through here as well.
// The charset and CharStrings entries do not set has_entries; parse_cff uses that flag to choose
// the error kind when CharStrings is absent.
FontResult<CffTopDict> parse_cff_top_dict_of(Bytes dict, CffFlavor flavor) {
  CffTopDict top;
  // The same byte can be of either kind: 27 is an operator in CFF2, but in CFF it goes to
  // read_dict_number and becomes the number -112.
  auto is_operator = [flavor](std::uint8_t b) { return flavor == CffFlavor::Cff2 ? b <= 27 : b < 22; };
  auto r = walk_cff_dict(dict, is_operator, "CFF: escaped dict op overflow",
                     [&](unsigned op, std::span<const DictOperand> ops) -> FontResult<void> {
                       switch (op) {
                         case 0: top.version = cff_last_sid(ops); top.has_entries = true; break;
                         case 1: top.notice = cff_last_sid(ops); top.has_entries = true; break;
                         case 2: top.full_name = cff_last_sid(ops); top.has_entries = true; break;
                         case 3: top.family_name = cff_last_sid(ops); top.has_entries = true; break;
                         case 4: top.weight = cff_last_sid(ops); top.has_entries = true; break;
                         case 15:
                           if (ops.empty()) return std::unexpected(FontError::invalid_argument("CFF: charset operand missing"));
                           // A negative offset counts as no charset. The offset stored next has
                           // then wrapped to a large unsigned value, so it means something only
                           // while charset_present is set.
                           top.charset_present = ops.back().integer >= 0;
                           top.charset_offset = static_cast<std::uint64_t>(static_cast<std::uint32_t>(ops.back().integer));
                           break;
                         case 17:
                           if (ops.empty()) {
                             return std::unexpected(FontError::invalid_argument("CFF: CharStrings operand missing"));
                           }
                           // A negative offset is treated like a missing entry; for a Top DICT,
                           // parse_cff and parse_cff2 then reject the font.
                           top.charstrings_present = ops.back().integer >= 0;
                           top.charstrings_offset =
                               static_cast<std::uint64_t>(static_cast<std::uint32_t>(ops.back().integer));
                           break;
                         case 18:
                           // Size comes first and offset second, both from the front of the
                           // operands. Refusing negatives here is what lets read_cff_private cast
                           // them to unsigned.
                           if (ops.size() < 2) return std::unexpected(FontError(FontErrorKind::CffDictStackUnderflow));
                           top.private_present = true;
                           top.private_size = ops[0].integer;
                           top.private_offset = ops[1].integer;
                           top.has_entries = true;
                           if (top.private_size < 0) {
                             return std::unexpected(FontError::invalid_file_format("CFF: Private size is negative"));
                           }
                           if (top.private_offset < 0) {
                             return std::unexpected(FontError::invalid_file_format("CFF: Private offset is negative"));
                           }
                           break;
                         case 0x0C1E:
                           // Registry, ordering and supplement are taken by position, so all three
                           // must be there. ros_present later decides whether parse_cff reads Font
                           // DICTs.
                           if (ops.size() < 3) return std::unexpected(FontError::invalid_argument("CFF: ROS operands missing"));
                           top.registry = cff_sid_entry(ops, 0);
                           top.ordering = cff_sid_entry(ops, 1);
                           top.supplement = ops[2].integer;
                           top.ros_present = true;
                           top.has_entries = true;
                           break;
                         case 0x0C01: top.is_fixed_pitch = cff_last_or_zero(ops).integer != 0; top.has_entries = true; break;
                         case 0x0C02: top.italic_angle = cff_last_or_zero(ops).fixed; top.has_entries = true; break;
                         case 0x0C03:
                           // Clamped so that the narrowing cast cannot wrap: 40000 is stored as
                           // 32767. The thickness below is unsigned, so there a negative value
                           // becomes 0.
                           top.underline_position = static_cast<std::int16_t>(
                               std::clamp<std::int32_t>(cff_last_or_zero(ops).integer, INT16_MIN, INT16_MAX));
                           top.has_entries = true;
                           break;
                         case 0x0C04:
                           top.underline_thickness =
                               static_cast<std::uint16_t>(std::clamp<std::int32_t>(cff_last_or_zero(ops).integer, 0, 65535));
                           top.has_entries = true;
                           break;
                         default:
                           // Kept for the glyph programs, otherwise ignored like
                           // every other entry.
                           if (!ops.empty() && ops.back().integer >= 0) {
                             const auto at = static_cast<std::uint64_t>(ops.back().integer);
                             // Offsets of the Font DICT INDEX, the glyph map and the CFF2
                             // variation store. A negative or missing operand leaves the matching
                             // flag untouched and raises no error.
                             if (op == 0x0C24) {
                               top.fd_array_present = true;
                               top.fd_array_offset = at;
                             } else if (op == 0x0C25) {
                               top.fd_select_present = true;
                               top.fd_select_offset = at;
                             } else if (op == 24 && flavor == CffFlavor::Cff2) {
                               top.vstore_present = true;
                               top.vstore_offset = at;
                             }
                           }
                           // An operator handled here counts as an entry only when it carries
                           // operands, which can change the error kind parse_cff reports.
                           if (!ops.empty()) top.has_entries = true;
                           break;
                       }
                       return {};
                     });
  if (!r) return std::unexpected(std::move(r.error()));
  return top;
}

// What the engine reads of one Private DICT.
struct CffPrivateValues {
  // The value as stored in the DICT; finish_cff_seed turns it into the one to use.
  std::int32_t seed = 0;
  bool subrs_present = false;
  std::int64_t subrs_offset = 0;  // from the start of the Private DICT
  std::uint16_t vsindex = 0;
};

// A zero size or offset means there is nothing to read and gives the defaults. Neither may be
// negative because of the casts below; parse_cff_top_dict_of has already refused such values.
FontResult<CffPrivateValues> read_cff_private(Bytes table, std::int64_t size, std::int64_t offset) {
  CffPrivateValues values;
  if (size == 0 || offset == 0) return values;
  const auto dict = sub_bytes(table, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size));
  if (!dict) return std::unexpected(FontError::invalid_font_table("CFF: Private dictionary out of range"));
  // Differs from the Top DICT test: 27 stays a number, while 31 and 255 count as operators. No
  // branch below handles those two, so they merely discard the operands collected before them.
  auto is_operator = [](std::uint8_t b) { return b <= 26 || b == 31 || b == 255; };
  auto r = walk_cff_dict(*dict, is_operator, "CFF: Private escaped op overflow",
                     [&](unsigned op, std::span<const DictOperand> ops) -> FontResult<void> {
                       if (op == 0x0C13) {
                         if (ops.empty()) {
                           return std::unexpected(FontError::invalid_argument("CFF: initialRandomSeed operand missing"));
                         }
                         values.seed = ops.back().integer;
                       } else if (op == 19 && !ops.empty()) {
                         values.subrs_present = true;
                         values.subrs_offset = ops.back().integer;
                       } else if (op == 22 && !ops.empty()) {
                         values.vsindex = static_cast<std::uint16_t>(std::clamp<std::int32_t>(ops.back().integer, 0, 65535));
                       }
                       return {};
                     });
  if (!r) return std::unexpected(std::move(r.error()));
  return values;
}

// Makes the seed positive. Zero is replaced by a fixed constant and a negative value by its
// magnitude, so -5 gives 5. INT32_MIN has no positive counterpart in 32 bits and becomes
// INT32_MAX.
std::int32_t finish_cff_seed(std::int32_t seed) {
  if (seed == 0) return 987654321;
  if (seed < 0) return seed == INT32_MIN ? INT32_MAX : -seed;
  return seed;
}

// The local subroutines and default variation index of one Private DICT.
FontResult<CffPrivateFont> read_cff_private_font(Bytes table, std::int64_t size, std::int64_t offset,
                                             CffFlavor flavor) {
  auto values = read_cff_private(table, size, offset);
  if (!values) return std::unexpected(std::move(values.error()));
  CffPrivateFont font;
  font.vsindex = values->vsindex;
  if (values->subrs_present && size != 0 && offset != 0) {
    // The Subrs offset counts from the start of the Private DICT, not of the table: a Private DICT
    // at 1000 with Subrs 40 has its INDEX at 1040. The sum is done in 64 bits, so two large 32-bit
    // operands cannot overflow it.
    const std::int64_t at = offset + values->subrs_offset;
    if (values->subrs_offset <= 0 || at < 0 || static_cast<std::uint64_t>(at) >= table.size()) {
      return std::unexpected(FontError::invalid_font_table(flavor == CffFlavor::Cff2 ? "CFF2: local subroutines out of range"
                                                                                     : "CFF: local subroutines out of range"));
    }
    auto subrs = read_cff_index_any(table, static_cast<std::uint64_t>(at), flavor);
    if (!subrs) return std::unexpected(std::move(subrs.error()));
    // The list copies the bytes, so the result outlives the INDEX and its views into the table.
    font.local_subrs = CffByteList(*subrs);
  }
  return font;
}

// The Font DICTs of a CID-keyed CFF or of a CFF2 table, each with its Private
// DICT.
FontResult<std::vector<CffPrivateFont>> read_cff_font_dicts(Bytes table, std::uint64_t offset, CffFlavor flavor) {
  auto index = read_cff_index_any(table, offset, flavor);
  if (!index) return std::unexpected(std::move(index.error()));
  // The glyph map stores Font DICT numbers in 16 bits, so the list is kept within that range.
  if (index->items.size() > 0xFFFF) {
    return std::unexpected(FontError::invalid_font_table("CFF2: too many Font DICTs"));
  }
  std::vector<CffPrivateFont> fonts;
  fonts.reserve(index->items.size());
  for (Bytes dict : index->items) {
    auto top = parse_cff_top_dict_of(dict, flavor);
    if (!top) return std::unexpected(std::move(top.error()));
    // A Font DICT without a Private entry still takes a slot; skipping it would shift the numbers
    // by which FDSelect names the ones after it.
    if (!top->private_present) {
      fonts.emplace_back();
      continue;
    }
    auto font = read_cff_private_font(table, top->private_size, top->private_offset, flavor);
    if (!font) return std::unexpected(std::move(font.error()));
    fonts.push_back(std::move(*font));
  }
  return fonts;
}

// The glyph-to-Font-DICT map (formats 0 and 3, and 4 in CFF2).
FontResult<std::vector<std::uint16_t>> read_cff_fd_select(Bytes table, std::uint64_t offset, std::size_t glyph_count,
                                                      std::size_t fd_count, CffFlavor flavor) {
  const char* prefix = flavor == CffFlavor::Cff2 ? "CFF2: " : "CFF: ";
  auto fail = [&](const char* what) {
    return std::unexpected(FontError::invalid_font_table(std::string(prefix) + what));
  };
  const auto format = read_u8(table, offset);
  if (!format) return fail("FDSelect out of range");
  std::vector<std::uint16_t> map;
  // Format 0 stores one byte per glyph, so it can name Font DICTs 0 to 255 only.
  if (*format == 0) {
    if (!has_range(table, offset + 1, glyph_count)) return fail("FDSelect format 0 truncated");
    map.resize(glyph_count);
    for (std::size_t g = 0; g < glyph_count; ++g) map[g] = table[static_cast<std::size_t>(offset + 1 + g)];
  } else if (*format == 3 || (*format == 4 && flavor == CffFlavor::Cff2)) {
    const bool wide = *format == 4;
    // Formats 3 and 4 share a layout and differ in widths: a range count, then pairs of first
    // glyph and Font DICT, then a closing glyph number. Two format 3 ranges need 2 * 3 + 2 = 8
    // bytes after the count.
    const unsigned count_size = wide ? 4 : 2, first_size = wide ? 4 : 2, fd_size = wide ? 2 : 1;
    const unsigned range_size = first_size + fd_size;
    if (!has_range(table, offset + 1, count_size)) return fail("FDSelect range count truncated");
    const std::uint64_t ranges = wide ? u32_at(table, static_cast<std::size_t>(offset + 1))
                                      : u16_at(table, static_cast<std::size_t>(offset + 1));
    const std::uint64_t first_at = offset + 1 + count_size;
    if (ranges == 0 || !has_range(table, first_at, ranges * range_size + first_size)) {
      return fail("FDSelect ranges truncated");
    }
    map.resize(glyph_count);
    // The argument may equal the range count: that reads the closing glyph number, which directly
    // follows the last pair.
    auto first_of = [&](std::uint64_t i) -> std::uint64_t {
      const auto at = static_cast<std::size_t>(first_at + i * range_size);
      return wide ? u32_at(table, at) : u16_at(table, at);
    };
    // Each range runs up to the start of the next, so this check, the order check and the coverage
    // check after the loop together leave no glyph unassigned.
    if (first_of(0) != 0) return fail("FDSelect does not start at glyph 0");
    // With first glyphs 0 and 5, closing number 9 and Font DICTs 1 and 0, glyphs 0 to 4 get 1 and
    // glyphs 5 to 8 get 0. Ranges reaching past the last glyph are cut off, not refused.
    for (std::uint64_t i = 0; i < ranges; ++i) {
      const std::uint64_t first = first_of(i), next = first_of(i + 1);
      if (next < first) return fail("FDSelect ranges out of order");
      const auto fd_at = static_cast<std::size_t>(first_at + i * range_size + first_size);
      const std::uint16_t fd = wide ? u16_at(table, fd_at) : table[fd_at];
      for (std::uint64_t g = first; g < next && g < glyph_count; ++g) map[static_cast<std::size_t>(g)] = fd;
    }
    if (first_of(ranges) < glyph_count) return fail("FDSelect does not cover every glyph");
  } else {
    return fail("unsupported FDSelect format");
  }
  // Done once for all formats, so each entry of a returned map is a valid index into a list of
  // fd_count Font DICTs.
  for (std::uint16_t fd : map) {
    if (fd >= fd_count) return fail("FDSelect names a missing Font DICT");
  }
  return map;
}

// The string id of each glyph of a name-keyed font (glyph 0 is .notdef).
// Nothing when the charset is predefined other than ISOAdobe, or damaged.
std::vector<std::uint16_t> read_cff_glyph_sids(Bytes table, const CffTopDict& top, std::size_t glyph_count) {
  std::vector<std::uint16_t> sids;
  const std::uint64_t at = top.charset_present ? top.charset_offset : 0;
  // No charset entry reads as offset 0, where the string id equals the glyph number for at most
  // 229 glyphs. In a larger font the list is shorter than the glyph count, so lookups must be
  // bounded by the list's own size.
  if (at == 0) {
    sids.resize(std::min<std::size_t>(glyph_count, 229));
    for (std::size_t g = 0; g < sids.size(); ++g) sids[g] = static_cast<std::uint16_t>(g);
    return sids;
  }
  if (at <= 2) return {};
  // Damage from here on gives an empty list, whereas parse_cff_charset fails the font over the
  // same data.
  const auto format = read_u8(table, at);
  if (!format || glyph_count == 0) return {};
  sids.reserve(glyph_count);
  // The stored data begins with glyph 1, so glyph 0 has to be added first to keep list positions
  // equal to glyph numbers.
  sids.push_back(0);
  std::uint64_t p = at + 1;
  if (*format == 0) {
    while (sids.size() < glyph_count) {
      const auto sid = read_u16(table, p);
      if (!sid) return {};
      sids.push_back(*sid);
      p += 2;
    }
  } else if (*format == 1 || *format == 2) {
    const unsigned left_size = *format == 1 ? 1 : 2;
    while (sids.size() < glyph_count) {
      const auto first = read_u16(table, p);
      if (!first || !has_range(table, p + 2, left_size)) return {};
      const std::uint32_t left = left_size == 1 ? table[static_cast<std::size_t>(p + 2)]
                                                : u16_at(table, static_cast<std::size_t>(p + 2));
      p += 2 + left_size;
      // left counts the ids after the first, so first 10 with left 2 gives 10, 11 and 12. A range
      // adds at least one glyph, which makes the outer loop end, and a range running past the
      // glyph count is cut.
      for (std::uint32_t k = 0; k <= left && sids.size() < glyph_count; ++k) {
        const std::uint32_t sid = *first + k;
        if (sid > 0xFFFF) return {};
        sids.push_back(static_cast<std::uint16_t>(sid));
      }
    }
  } else {
    return {};
  }
  return sids;
}

// The axis count a variation store declares in its region list.
std::optional<std::uint16_t> cff2_store_axis_count(Bytes table, std::uint64_t store) {
  // The region list offset sits 2 bytes into the store and counts from the store's start, not the
  // table's. The axis count is the first field of that list.
  const auto regions = read_u32(table, store + 2);
  if (!regions) return std::nullopt;
  return read_u16(table, store + *regions);
}

}  // namespace

// Copies the items into one buffer that no longer depends on the table. Item i lies between
// offsets i and i + 1: items of 3, 0 and 2 bytes give offsets 0, 3, 3 and 5, so an empty item
// keeps its place and the numbering of glyphs and subroutines holds.
CffByteList::CffByteList(const CffIndex& index) {
  std::size_t total = 0;
  for (Bytes item : index.items) total += item.size();
  bytes_.reserve(total);
  offsets_.reserve(index.items.size() + 1);
  // The leading 0 lets the first item be located like the others, and leaves an empty INDEX with
  // one offset.
  offsets_.push_back(0);
  for (Bytes item : index.items) {
    bytes_.insert(bytes_.end(), item.begin(), item.end());
    offsets_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
}

// The CFF form has a 16-bit count, and its error kind varies with the failure.
FontResult<CffIndex> read_cff_index(Bytes table, std::uint64_t offset) {
  return read_cff_index_any(table, offset, CffFlavor::Cff);
}

// The CFF2 form has a 32-bit count, and its failures are all of kind InvalidFontTable.
FontResult<CffIndex> read_cff2_index(Bytes table, std::uint64_t offset) {
  return read_cff_index_any(table, offset, CffFlavor::Cff2);
}

// Decodes the number at a position and returns it with the position just after it. The first byte
// selects form and length. Bytes 0 to 26 and 31 are not numbers and end in the error at the
// bottom, so walk_cff_dict has to sort out operators first.
FontResult<DictNumber> read_dict_number(Bytes dict, std::uint64_t position) {
  if (position >= dict.size()) return std::unexpected(FontError::invalid_truetype_font("CFF: dict number overflow"));
  const std::size_t p = static_cast<std::size_t>(position);
  const std::uint8_t b0 = dict[p];
  // Number of bytes behind the first one; the position check above keeps this from wrapping below
  // zero.
  const std::size_t left = dict.size() - p - 1;
  // One-byte form centred on 139: byte 32 is -107, 139 is 0 and 246 is 107.
  if (b0 >= 32 && b0 <= 246) return DictNumber{dict_integer_operand(b0 - 139), position + 1};
  // Uses the one-byte formula although it lies outside that range, giving -112. A DICT whose
  // operator test claims 27 does not reach this line with it.
  if (b0 == 27) return DictNumber{dict_integer_operand(27 - 139), position + 1};
  // Two-byte forms carry on where the one-byte form stops: 247 then 0 is 108, and 250 then 255 is
  // 3 * 256 + 255 + 108 = 1131. The next branch mirrors this for -108 down to -1131.
  if (b0 >= 247 && b0 <= 250) {
    if (left < 1) return std::unexpected(FontError::invalid_font_table("CFF: positive number overflow"));
    return DictNumber{dict_integer_operand((b0 - 247) * 256 + dict[p + 1] + 108), position + 2};
  }
  if (b0 >= 251 && b0 <= 254) {
    if (left < 1) return std::unexpected(FontError::invalid_font_table("CFF: negative number overflow"));
    return DictNumber{dict_integer_operand(-(b0 - 251) * 256 - dict[p + 1] - 108), position + 2};
  }
  if (b0 == 28) {
    if (left < 2) return std::unexpected(FontError::invalid_truetype_font("CFF: shortint overflow"));
    return DictNumber{dict_integer_operand(i16_at(dict, p + 1)), position + 3};
  }
  if (b0 == 29) {
    if (left < 4) return std::unexpected(FontError::invalid_truetype_font("CFF: longint overflow"));
    // The integer member receives all 32 bits, which is what offsets are read from; only the 16.16
    // form saturates.
    return DictNumber{dict_integer_operand(i32_at(dict, p + 1)), position + 5};
  }
  // Already a 16.16 value, so nothing is scaled or clamped: 0x00018000 gives fixed 98304 and
  // integer 1. Private DICTs do not get here, because their walk takes 255 as an operator.
  if (b0 == 255) {
    if (left < 4) return std::unexpected(FontError::invalid_truetype_font("CFF: fixed number overflow"));
    const std::int32_t fixed = i32_at(dict, p + 1);
    return DictNumber{DictOperand{fixed >> 16, fixed}, position + 5};
  }
  if (b0 == 30) return read_dict_real(dict, position);
  return std::unexpected(FontError::invalid_font_table("CFF: invalid DICT number"));
}

FontResult<CffTopDict> parse_cff_top_dict(Bytes dict) { return parse_cff_top_dict_of(dict, CffFlavor::Cff); }

// Returns the seed for the random state. 0 means there was no Private DICT to read; after reading
// one the result is positive, because finish_cff_seed replaces zero.
FontResult<std::int32_t> parse_cff_private_dict(Bytes table, const CffTopDict& top) {
  if (!top.private_present) return 0;
  if (top.private_size == 0 || top.private_offset == 0) return 0;
  auto values = read_cff_private(table, top.private_size, top.private_offset);
  if (!values) return std::unexpected(std::move(values.error()));
  return finish_cff_seed(values->seed);
}

// Resolves a string id. Ids below kCffStandardStringCount name built-in strings; the rest, less
// that count, index the font's own strings. 0xFFFF, an id past the INDEX and bytes that are not
// valid UTF-8 all give nothing.
std::optional<std::string> cff_string(std::uint16_t sid, const CffIndex& strings) {
  if (sid == 0xFFFF) return std::nullopt;
  if (sid < kCffStandardStringCount) return std::string(cff_standard_string(sid));
  const std::size_t item = sid - kCffStandardStringCount;
  if (item >= strings.items.size()) return std::nullopt;
  const Bytes bytes = strings.items[item];
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

PsFontInfo build_cff_font_info(const CffTopDict& top, const CffIndex& strings) {
  // An absent id and one that cannot be resolved look the same to the caller: the field stays
  // empty and the font is not rejected.
  auto resolve = [&](const CffSid& s) -> std::optional<std::string> {
    if (!s.present) return std::nullopt;
    return cff_string(s.sid, strings);
  };
  PsFontInfo info;
  info.version = resolve(top.version);
  info.notice = resolve(top.notice);
  info.full_name = resolve(top.full_name);
  info.family_name = resolve(top.family_name);
  info.weight = resolve(top.weight);
  info.italic_angle = top.italic_angle;
  info.underline_position = top.underline_position;
  info.underline_thickness = top.underline_thickness;
  info.is_fixed_pitch = top.is_fixed_pitch;
  return info;
}

// Builds the glyph-to-CID list with three outcomes. An empty optional means the font is not
// treated as CID-keyed, an error means it is but its charset cannot be used, and otherwise there
// is one CID per glyph.
FontResult<std::optional<CffCidInfo>> parse_cff_charset(const CffTopDict& top, Bytes table, const CffIndex& strings,
                                                        std::size_t glyph_count) {
  if (!top.registry.present || !top.ordering.present || top.registry.sid == 0xFFFF) {
    return std::optional<CffCidInfo>{};
  }
  CffCidInfo info;
  info.registry = cff_string(top.registry.sid, strings);
  info.ordering = cff_string(top.ordering.sid, strings);
  info.supplement = top.ros_present ? top.supplement : 0;
  // The charset describes glyphs from 1 on, so with no glyph or just one it is not looked at and
  // may even be missing.
  if (glyph_count == 0) return std::optional<CffCidInfo>(std::move(info));
  info.cids.reserve(glyph_count);
  info.cids.push_back(0);
  if (glyph_count == 1) return std::optional<CffCidInfo>(std::move(info));
  if (!top.charset_present) return std::unexpected(FontError::invalid_file_format("CFF: CID charset missing"));
  if (top.charset_offset <= 2) {
    return std::unexpected(FontError::invalid_file_format("CFF: predefined charset cannot supply CID mapping"));
  }
  if (top.charset_offset >= table.size()) {
    return std::unexpected(FontError::invalid_font_table("CFF: charset format missing"));
  }
  const std::uint8_t format = table[static_cast<std::size_t>(top.charset_offset)];
  if (format > 2) return std::unexpected(FontError::invalid_file_format("CFF: unsupported charset format"));
  std::uint64_t p = top.charset_offset + 1;
  if (format == 0) {
    while (info.cids.size() < glyph_count) {
      const auto cid = read_u16(table, p);
      if (!cid) return std::unexpected(FontError::invalid_font_table("CFF: charset format 0 CID overflow"));
      info.cids.push_back(*cid);
      p += 2;
    }
    return std::optional<CffCidInfo>(std::move(info));
  }
  // Formats 1 and 2 differ only in the width of the count after the first CID.
  const unsigned left_size = format == 1 ? 1 : 2;
  while (info.cids.size() < glyph_count) {
    const auto first = read_u16(table, p);
    if (!first) {
      return std::unexpected(FontError::invalid_font_table(format == 1 ? "CFF: charset format 1 first CID overflow"
                                                                       : "CFF: charset format 2 first CID overflow"));
    }
    if (!has_range(table, p + 2, left_size)) {
      if (format == 1) return std::unexpected(FontError::unknown_file_format("CFF: charset format 1 range overflow"));
      return std::unexpected(FontError::invalid_font_table("CFF: charset format 2 range overflow"));
    }
    const std::uint32_t left = left_size == 1 ? table[static_cast<std::size_t>(p + 2)]
                                              : u16_at(table, static_cast<std::size_t>(p + 2));
    p += 2 + left_size;
    for (std::uint32_t k = 0; k <= left && info.cids.size() < glyph_count; ++k) {
      // Summed in 32 bits so that passing 0xFFFF is noticed instead of wrapping to low CIDs. Since
      // the loop stops at the glyph count, a range that would pass the limit only beyond the last
      // glyph is accepted.
      const std::uint32_t cid = *first + k;
      if (cid > 0xFFFF) return std::unexpected(FontError::invalid_font_table("CFF: charset CID range overflow"));
      info.cids.push_back(static_cast<std::uint16_t>(cid));
    }
  }
  return std::optional<CffCidInfo>(std::move(info));
}

// The Name, Top DICT, String and Global Subr INDEXes follow one another and only the end of one
// gives the start of the next, so their reading order is fixed. The rest is reached through
// offsets in the Top DICT. Errors reject the whole font, except that a damaged charset of a
// name-keyed font just leaves glyph_sids empty.
FontResult<CffFont> parse_cff(Bytes table) {
  // Also guards the read of byte 2, the header length, which is where the Name INDEX starts.
  if (table.size() < 4) return std::unexpected(FontError::invalid_font_table("CFF: header too short"));
  auto names = read_cff_index(table, table[2]);
  if (!names) return std::unexpected(std::move(names.error()));
  auto top_dicts = read_cff_index(table, names->end);
  if (!top_dicts) return std::unexpected(std::move(top_dicts.error()));
  if (top_dicts->items.empty()) return std::unexpected(FontError::invalid_truetype_font("CFF: missing Top DICT"));
  auto strings = read_cff_index(table, top_dicts->end);
  if (!strings) return std::unexpected(std::move(strings.error()));
  auto gsubrs = read_cff_index(table, strings->end);
  if (!gsubrs) return std::unexpected(std::move(gsubrs.error()));
  // Only the first Top DICT is used; a table that holds several fonts yields just that one.
  auto top = parse_cff_top_dict(top_dicts->items[0]);
  if (!top) return std::unexpected(std::move(top.error()));
  // A Top DICT with other entries but no CharStrings gets a different error kind from a bare one.
  if (!top->charstrings_present) {
    if (top->has_entries) return std::unexpected(FontError::invalid_font_table("CFF: missing CharStrings offset"));
    return std::unexpected(FontError::invalid_argument("CFF: missing CharStrings offset"));
  }
  auto charstrings = read_cff_index(table, top->charstrings_offset);
  if (!charstrings) return std::unexpected(std::move(charstrings.error()));
  // The number of charstrings is the glyph count, and the charset and FDSelect readers size their
  // results by it.
  const std::size_t glyph_count = charstrings->items.size();
  CffFont font;
  font.info = build_cff_font_info(*top, *strings);
  auto cid = parse_cff_charset(*top, table, *strings, glyph_count);
  if (!cid) return std::unexpected(std::move(cid.error()));
  font.cid = std::move(*cid);
  auto seed = parse_cff_private_dict(table, *top);
  if (!seed) return std::unexpected(std::move(seed.error()));
  font.initial_random_seed = *seed;
  // The running state starts from the same value that is kept as the initial seed.
  font.random_state.set(*seed);
  font.charstrings = CffByteList(*charstrings);
  font.global_subrs = CffByteList(*gsubrs);
  // Local subroutines: per Font DICT for a CID-keyed font, else the Private
  // DICT's own.
  if (top->fd_array_present && top->ros_present) {
    auto fonts = read_cff_font_dicts(table, top->fd_array_offset, CffFlavor::Cff);
    if (!fonts) return std::unexpected(std::move(fonts.error()));
    font.private_fonts = std::move(*fonts);
    // Without FDSelect the map stays empty even when there are several Font DICTs.
    if (top->fd_select_present && !font.private_fonts.empty()) {
      auto map = read_cff_fd_select(table, top->fd_select_offset, glyph_count, font.private_fonts.size(), CffFlavor::Cff);
      if (!map) return std::unexpected(std::move(map.error()));
      font.fd_select = std::move(*map);
    }
  } else if (top->private_present) {
    auto local = read_cff_private_font(table, top->private_size, top->private_offset, CffFlavor::Cff);
    if (!local) return std::unexpected(std::move(local.error()));
    // Stored as the sole entry, so both kinds of font keep their local subroutines in
    // private_fonts.
    font.private_fonts.push_back(std::move(*local));
  }
  // Depends on font.cid being set above: the same charset data is read as CIDs or as string ids,
  // not both.
  if (!font.cid) font.glyph_sids = read_cff_glyph_sids(table, *top, glyph_count);
  return font;
}

// Here the Top DICT is no INDEX item: it lies directly behind the header, which gives its length,
// and the global subroutines follow it. No names, charset or seed are taken from the table.
FontResult<Cff2Font> parse_cff2(Bytes table) {
  // Five bytes are needed because the Top DICT length occupies bytes 3 and 4.
  if (table.size() <= 4) return std::unexpected(FontError::invalid_font_table("CFF2: header too short"));
  if (table[0] != 2) return std::unexpected(FontError::unknown_file_format("CFF2: unsupported major version"));
  const std::uint8_t header_size = table[2];
  // A header of 4 bytes or fewer would end inside that length field.
  if (header_size <= 4) return std::unexpected(FontError::unknown_file_format("CFF2: invalid header size"));
  const std::uint16_t top_length = u16_at(table, 3);
  const auto top_bytes = sub_bytes(table, header_size, top_length);
  if (!top_bytes) return std::unexpected(FontError::unknown_file_format("CFF2: Top DICT truncated"));
  auto top = parse_cff_top_dict_of(*top_bytes, CffFlavor::Cff2);
  if (!top) return std::unexpected(std::move(top.error()));
  if (!top->charstrings_present) {
    return std::unexpected(FontError::invalid_font_table("CFF2: missing CharStrings offset"));
  }
  auto gsubrs = read_cff2_index(table, std::uint64_t{header_size} + top_length);
  if (!gsubrs) {
    // These three failures change their kind to an unknown file format; other INDEX errors pass
    // through as they are. The match is on the exact text, so rewording a message in
    // read_cff_index_any would silently switch this off.
    const std::string& text = gsubrs.error().text();
    if (text == "CFF2: INDEX count overflow" || text == "CFF2: INDEX object overflow" ||
        text == "CFF2: INDEX offsets out of order") {
      return std::unexpected(FontError::unknown_file_format(text));
    }
    return std::unexpected(std::move(gsubrs.error()));
  }
  auto charstrings = read_cff2_index(table, top->charstrings_offset);
  if (!charstrings) return std::unexpected(std::move(charstrings.error()));
  const std::size_t glyph_count = charstrings->items.size();
  Cff2Font font;
  font.charstrings = CffByteList(*charstrings);
  font.global_subrs = CffByteList(*gsubrs);
  // The state starts from 0 here; a seed entry in a Private DICT is parsed by read_cff_private but
  // read_cff_private_font does not pass it on.
  font.random_state.set(0);
  if (top->vstore_present) {
    // The store follows a 16-bit length; it names its own axis count.
    const std::uint64_t store = top->vstore_offset + 2;
    // The store parser wants the axis count up front, so it is read from the store itself and not
    // compared here with the font's axes.
    const auto axes = cff2_store_axis_count(table, store);
    if (!axes) return std::unexpected(FontError::invalid_font_table("CFF2: variation store out of range"));
    auto vstore = parse_item_variation_store(table, store, *axes);
    if (!vstore) return std::unexpected(std::move(vstore.error()));
    font.vstore = std::move(*vstore);
  }
  // Needs no ROS entry, unlike in parse_cff. Without a Font DICT INDEX private_fonts stays empty,
  // as a Private entry in the Top DICT is not followed here.
  if (top->fd_array_present) {
    auto fonts = read_cff_font_dicts(table, top->fd_array_offset, CffFlavor::Cff2);
    if (!fonts) return std::unexpected(std::move(fonts.error()));
    font.private_fonts = std::move(*fonts);
    if (top->fd_select_present && !font.private_fonts.empty()) {
      auto map = read_cff_fd_select(table, top->fd_select_offset, glyph_count, font.private_fonts.size(), CffFlavor::Cff2);
      if (!map) return std::unexpected(std::move(map.error()));
      font.fd_select = std::move(*map);
    }
  }
  return font;
}

}  // namespace mavrel::fontengine
