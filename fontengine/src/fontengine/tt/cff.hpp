#pragma once
// The 'CFF ' and 'CFF2' tables of OpenType fonts with PostScript outlines,
// and the Type 2 charstring interpreter that turns one glyph's program into
// a GlyphRecord in font units. There is no path that opens a bare CFF file:
// CFF data only ever arrives as an SFNT table.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/glyf.hpp"
#include "fontengine/tt/ps_font_info.hpp"
#include "fontengine/tt/varstore.hpp"

namespace mavrel::fontengine {

// The items of one INDEX as views into the table bytes, and the offset of the
// first byte after it.
struct CffIndex {
  std::vector<Bytes> items;
  std::uint64_t end = 0;
};

// An owned list of byte strings kept in one buffer: item i is
// bytes[offsets[i], offsets[i + 1]).
class CffByteList {
 public:
  CffByteList() = default;
  explicit CffByteList(const CffIndex& index);

  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  Bytes operator[](std::size_t i) const {
    return Bytes(bytes_).subspan(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  bool operator==(const CffByteList&) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> offsets_;
};

// One DICT operand: `integer` is the whole value (the floor for real and
// 16.16 numbers), `fixed` the value in 16.16, saturated to +-0x7FFFFFFF.
struct DictOperand {
  std::int32_t integer = 0;
  std::int32_t fixed = 0;
  bool operator==(const DictOperand&) const = default;
};

struct DictNumber {
  DictOperand operand;
  std::uint64_t next = 0;  // position after the number
};

struct CffSid {
  bool present = false;
  std::uint16_t sid = 0;
  bool operator==(const CffSid&) const = default;
};

// The Top DICT entries the engine uses (CFF and CFF2 alike).
struct CffTopDict {
  bool charstrings_present = false;
  std::uint64_t charstrings_offset = 0;
  bool private_present = false;
  std::int64_t private_size = 0;
  std::int64_t private_offset = 0;
  bool charset_present = false;
  std::uint64_t charset_offset = 0;
  bool ros_present = false;
  std::int32_t supplement = 0;
  CffSid version, notice, full_name, family_name, weight;
  CffSid registry, ordering;
  std::int32_t italic_angle = 0;  // 16.16
  std::int16_t underline_position = -100;
  std::uint16_t underline_thickness = 50;
  bool has_entries = false;
  bool is_fixed_pitch = false;
  // CID-keyed fonts and CFF2: the Font DICT INDEX and the glyph-to-Font-DICT
  // map (offsets from the table start), and CFF2's variation store.
  bool fd_array_present = false;
  std::uint64_t fd_array_offset = 0;
  bool fd_select_present = false;
  std::uint64_t fd_select_offset = 0;
  bool vstore_present = false;
  std::uint64_t vstore_offset = 0;
};

struct CffCidInfo {
  std::vector<std::uint16_t> cids;  // one per glyph, the first always 0
  std::optional<std::string> registry, ordering;
  std::int32_t supplement = 0;
  bool operator==(const CffCidInfo&) const = default;
};

// The charstring context of one Private DICT: its local subroutines and, for
// CFF2, the default variation data index of the charstrings that use it.
struct CffPrivateFont {
  CffByteList local_subrs;
  std::uint16_t vsindex = 0;
  bool operator==(const CffPrivateFont&) const = default;
};

// The random state word that the Type 2 `random` operator reads and advances:
// it lives as long as the parsed tables and carries over from one glyph load to
// the next. Faces are used by one thread at a time; the word is still read and
// written atomically so that a misuse cannot tear it.
class CffRandomState {
 public:
  explicit CffRandomState(std::int32_t v = 0) : value_(v) {}
  CffRandomState(const CffRandomState& o) : value_(o.get()) {}
  CffRandomState& operator=(const CffRandomState& o) {
    set(o.get());
    return *this;
  }
  std::int32_t get() const { return value_.load(std::memory_order_relaxed); }
  void set(std::int32_t v) const { value_.store(v, std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::int32_t> value_;
};

// A parsed 'CFF ' table.
struct CffFont {
  CffByteList charstrings;  // one per glyph, in glyph order
  CffByteList global_subrs;
  PsFontInfo info;
  std::optional<CffCidInfo> cid;
  std::int32_t initial_random_seed = 0;
  CffRandomState random_state;
  // Local subroutines: one Private font for a name-keyed font, one per Font
  // DICT for a CID-keyed one; `fd_select` maps each glyph to its Font DICT
  // (empty: every glyph uses entry 0).
  std::vector<CffPrivateFont> private_fonts;
  std::vector<std::uint16_t> fd_select;
  // Name-keyed fonts: the string id of each glyph (charset), for the
  // accented characters that endchar composes from StandardEncoding codes;
  // empty when the charset could not be read.
  std::vector<std::uint16_t> glyph_sids;
};

// A parsed 'CFF2' table.
struct Cff2Font {
  CffByteList charstrings;
  CffByteList global_subrs;
  CffRandomState random_state;  // always starts at 0
  std::vector<CffPrivateFont> private_fonts;
  std::vector<std::uint16_t> fd_select;
  std::optional<ItemVariationStore> vstore;
};

// Tables.
FontResult<CffFont> parse_cff(Bytes table);
FontResult<Cff2Font> parse_cff2(Bytes table);

FontResult<CffIndex> read_cff_index(Bytes table, std::uint64_t offset);
FontResult<CffIndex> read_cff2_index(Bytes table, std::uint64_t offset);
FontResult<DictNumber> read_dict_number(Bytes dict, std::uint64_t position);
FontResult<CffTopDict> parse_cff_top_dict(Bytes dict);
// The initial random seed from the Private DICT of `top`.
FontResult<std::int32_t> parse_cff_private_dict(Bytes table, const CffTopDict& top);
PsFontInfo build_cff_font_info(const CffTopDict& top, const CffIndex& strings);
std::optional<std::string> cff_string(std::uint16_t sid, const CffIndex& strings);
FontResult<std::optional<CffCidInfo>> parse_cff_charset(const CffTopDict& top, Bytes table, const CffIndex& strings,
                                                        std::size_t glyph_count);

// The 391 standard strings (SIDs 0 to 390) and Adobe's StandardEncoding
// (character code to SID, 0 for .notdef).
inline constexpr std::uint16_t kCffStandardStringCount = 391;
std::string_view cff_standard_string(std::uint16_t sid);
std::uint16_t standard_encoding_sid(std::uint8_t code);

// Glyphs. `coords_f2dot14` are the face's normalised coordinates for CFF2
// blends (empty: the default instance).
FontResult<GlyphRecord> load_cff_glyph(const CffFont& font, std::uint16_t glyph);
FontResult<GlyphRecord> load_cff2_glyph(const Cff2Font& font, std::uint16_t glyph,
                                        std::span<const std::int16_t> coords_f2dot14 = {});

// Limits of the Type 2 interpreter.
inline constexpr unsigned kType2MaxCallDepth = 10;
inline constexpr unsigned kType2MaxOperands = 48;
inline constexpr unsigned kType2MaxOperandsCff2 = 513;

}  // namespace mavrel::fontengine
