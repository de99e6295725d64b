// The JPEG marker parser. Segment layouts, marker codes and the canonical
// Huffman code construction are those of ITU-T T.81 (Annexes B and C).
#include "codecs/jpeg/decode/parser.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codecs/jpeg/standard_huffman.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using Input = std::span<const std::uint8_t>;

// Code counts of the standard tables (ITU-T T.81 Annex K.3), in
// StandardJpegTable order.
constexpr std::array<std::uint8_t, 16> kCounts[4] = {DC_LUMINANCE_BITS, DC_CHROMINANCE_BITS, AC_LUMINANCE_BITS,
                                                     AC_CHROMINANCE_BITS};

// ---------------------------------------------------------------------------
// Fields.

CodecFault at(CodecFault fault, std::uint64_t offset, const char* identity) {
  return CodecFault::at(std::move(fault), offset, identity);
}

// Reads a big-endian value and moves the cursor past it only on success. The fault carries the
// input length that would satisfy the read. Testing the cursor first keeps the subtraction from
// wrapping below zero.
CodecResult<std::uint16_t> read_u16(Input input, std::uint64_t& cursor) {
  if (cursor >= input.size() || input.size() - cursor < 2) {
    return std::unexpected(CodecFault::need_more(cursor + 2, "truncated JPEG 16-bit field"));
  }
  const std::uint16_t v = support::load_be16(input.data() + cursor);
  cursor += 2;
  return v;
}

// The state shared by the segment readers.
struct ParseState {
  Input input;
  ParsedJpeg parsed;
  // Set once a frame header has been read in full. It makes a second frame header a fault, and a
  // scan before the first one too.
  bool frame_seen = false;
};

// What the main loop does after a segment.
enum class Next { Continue, Done };

// The tag bytes "Adobe" that open an Adobe APP14 payload.
constexpr std::uint8_t kAdobeTag[5] = {'A', 'd', 'o', 'b', 'e'};

// Collects every field in locals and writes to the state only after the last check, so a refused
// header leaves the parsed result untouched. The marker code matters just for telling progressive
// from baseline.
CodecResult<void> read_frame_fields(ParseState& st, std::uint8_t marker, std::uint64_t& pos) {
  const Input in = st.input;

  auto precision = read_jpeg_byte_field(in, pos);
  if (!precision) return std::unexpected(std::move(precision).error());
  if (*precision != 8) return std::unexpected(CodecFault::malformed("unsupported JPEG sample precision"));
  auto height = read_u16(in, pos);
  if (!height) return std::unexpected(std::move(height).error());
  auto width = read_u16(in, pos);
  if (!width) return std::unexpected(std::move(width).error());
  if (*height == 0 || *width == 0) {
    return std::unexpected(CodecFault::malformed("JPEG frame dimensions must be nonzero"));
  }
  auto count = read_jpeg_byte_field(in, pos);
  if (!count) return std::unexpected(std::move(count).error());
  if (*count != 1 && *count != 3 && *count != 4) {
    return std::unexpected(CodecFault::malformed("unsupported JPEG component count"));
  }

  std::vector<JpegComponent> components;
  components.reserve(*count);
  std::uint8_t max_h = 0;
  std::uint8_t max_v = 0;
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto id = read_jpeg_byte_field(in, pos);
    if (!id) return std::unexpected(std::move(id).error());
    auto sampling = read_jpeg_byte_field(in, pos);
    if (!sampling) return std::unexpected(std::move(sampling).error());
    auto tq = read_jpeg_byte_field(in, pos);
    if (!tq) return std::unexpected(std::move(tq).error());
    // The high four bits are the horizontal factor and the low four the vertical one, so 0x21
    // gives h = 2 and v = 1.
    const std::uint8_t h = *sampling >> 4;
    const std::uint8_t v = *sampling & 0x0F;
    if (h < 1 || h > 4 || v < 1 || v > 4) return std::unexpected(CodecFault::malformed("invalid JPEG sampling factor"));
    // Only the range is checked, since the table itself may be defined by a later segment.
    if (*tq > 3) return std::unexpected(CodecFault::malformed("invalid JPEG quantization table selector"));
    components.push_back({*id, h, v, *tq});
    // The largest factors over all components. Sampling bytes 0x22, 0x11 and 0x11 give 2 and 2.
    max_h = std::max(max_h, h);
    max_v = std::max(max_v, v);
  }

  ParsedJpeg& p = st.parsed;
  p.components = std::move(components);
  p.width = *width;
  p.height = *height;
  p.component_count = *count;
  p.max_h = max_h;
  p.max_v = max_v;
  p.progressive = marker == 0xC2 ? 1 : 0;
  st.frame_seen = true;
  return {};
}

// SOF0/SOF2. The length field must be present, but the header is read field
// by field. A second frame header is refused without a location.
CodecResult<void> read_frame_header(ParseState& st, std::uint8_t marker, std::uint64_t& pos,
                                    std::uint64_t segment_start) {
  auto length = read_u16(st.input, pos);
  if (!length) return std::unexpected(at(std::move(length).error(), segment_start, "jpeg_sof"));
  // A length below 2 cannot even cover its own two bytes. Such a header is passed over with
  // frame_seen unchanged, and the marker search goes on right after the length field.
  if (*length < 2) return {};
  if (st.frame_seen) return std::unexpected(CodecFault::malformed("duplicate JPEG frame header"));
  if (auto r = read_frame_fields(st, marker, pos); !r) {
    return std::unexpected(at(std::move(r).error(), segment_start, "jpeg_sof"));
  }
  return {};
}

// The newest interval replaces the earlier one. Each scan takes a copy when its header is read, so
// a change between scans affects only the later ones.
CodecResult<void> read_dri(ParseState& st, std::uint64_t& pos) {
  auto length = read_u16(st.input, pos);
  if (!length) return std::unexpected(std::move(length).error());
  if (*length < 2) return {};
  auto interval = read_u16(st.input, pos);
  if (!interval) return std::unexpected(std::move(interval).error());
  st.parsed.restart_interval = *interval;
  return {};
}

// One segment may hold several tables, so the loop runs until the declared end. With 8-bit entries
// a table takes 65 bytes: length 67 holds one and 132 holds two. A length of 2 or less puts the
// end at or before the cursor, and nothing is read.
CodecResult<void> read_dqt(ParseState& st, std::uint64_t& pos) {
  const Input in = st.input;
  const std::uint64_t length_pos = pos;
  auto length = read_u16(in, pos);
  if (!length) return std::unexpected(std::move(length).error());
  const std::uint64_t end = length_pos + *length;
  while (pos < end) {
    auto pq_tq = read_jpeg_byte_field(in, pos);
    if (!pq_tq) return std::unexpected(std::move(pq_tq).error());
    const std::uint8_t tq = *pq_tq & 0x0F;
    if (tq > 3) return std::unexpected(CodecFault::malformed("invalid JPEG quantization table id"));
    JpegQuantTable table;
    // Marks a slot the file has really filled, because the resize below can also create slots for
    // ids that have not appeared.
    table.defined = 1;
    for (std::size_t k = 0; k < 64; ++k) {
      // High four bits of zero mean one byte per entry, anything else two. Entries stay in the
      // order the file gives them.
      if ((*pq_tq >> 4) == 0) {
        auto v = read_jpeg_byte_field(in, pos);
        if (!v) return std::unexpected(std::move(v).error());
        table.values[k] = *v;
      } else {
        auto v = read_u16(in, pos);
        if (!v) return std::unexpected(std::move(v).error());
        table.values[k] = *v;
      }
    }
    auto& tables = st.parsed.quant_tables;
    // Grows the list just far enough: id 2 in an empty list makes three slots. A repeated id
    // overwrites the earlier table.
    if (tables.size() <= tq) tables.resize(tq + 1u);
    tables[tq] = table;
  }
  return {};
}

// The standard table of the class with these counts and symbols, if any.
const SharedJpegHuffmanTable* match_standard_table(bool dc, std::span<const std::uint8_t, 16> counts, Input values) {
  const StandardJpegTable candidates[2] = {
      dc ? StandardJpegTable::LuminanceDc : StandardJpegTable::LuminanceAc,
      dc ? StandardJpegTable::ChrominanceDc : StandardJpegTable::ChrominanceAc,
  };
  for (const StandardJpegTable candidate : candidates) {
    const auto& want = kCounts[static_cast<std::size_t>(candidate)];
    // Counts compare as two 64-bit words, the symbols with one comparison.
    std::uint64_t a[2];
    std::uint64_t b[2];
    // Copying into integers avoids reading byte arrays through a pointer that may be misaligned.
    // Byte order is irrelevant, as the words are only tested for equality.
    std::memcpy(a, counts.data(), 16);
    std::memcpy(b, want.data(), 16);
    if (a[0] != b[0] || a[1] != b[1]) continue;
    const JpegHuffmanSpec table_def = standard_jpeg_huffman_spec(candidate);
    // The size test must come first, because it keeps memcmp within both symbol lists.
    if (values.size() == table_def.values.size() && std::memcmp(values.data(), table_def.values.data(), values.size()) == 0) {
      // Points into the static array of shared tables, so the result stays valid and the caller
      // must not free it.
      return &standard_jpeg_huffman_table(candidate);
    }
  }
  return nullptr;
}

// Reads tables until the declared end, each made of a class and id byte, 16 counts and as many
// symbols as the counts add up to. With 12 symbols that is 29 bytes, or a segment length of 31.
// The fast table is built here once per definition, before any scan that uses it.
CodecResult<void> read_dht(ParseState& st, std::uint64_t& pos) {
  const Input in = st.input;
  const std::uint64_t length_pos = pos;
  auto length = read_u16(in, pos);
  if (!length) return std::unexpected(std::move(length).error());
  const std::uint64_t end = length_pos + *length;
  while (pos < end) {
    auto tc_th = read_jpeg_byte_field(in, pos);
    if (!tc_th) return std::unexpected(std::move(tc_th).error());
    const std::uint8_t th = *tc_th & 0x0F;
    if (th > 3) return std::unexpected(CodecFault::malformed("invalid JPEG Huffman table id"));
    std::array<std::uint8_t, 16> counts{};
    std::uint64_t total = 0;
    for (auto& c : counts) {
      auto v = read_jpeg_byte_field(in, pos);
      if (!v) return std::unexpected(std::move(v).error());
      c = *v;
      total += c;
    }
    // The first test keeps the subtraction from wrapping. The symbols are checked as one block, so
    // the subspan below cannot run past the input.
    if (pos > in.size() || in.size() - pos < total) {
      return std::unexpected(CodecFault::need_more(in.size() + 1, "truncated JPEG byte"));
    }
    const Input values = in.subspan(pos, total);
    pos += total;

    // Class 0 goes to the DC list and any other to the AC list, but only classes 0 and 1 are
    // compared with the standard tables.
    const std::uint8_t tc = *tc_th >> 4;
    const bool dc = tc == 0;
    SharedJpegHuffmanTable table;
    const SharedJpegHuffmanTable* standard = tc <= 1 ? match_standard_table(dc, counts, values) : nullptr;
    if (standard != nullptr) {
      // Shares the prebuilt table by copying its pointer, which saves building the lookup arrays
      // again.
      table = *standard;
    } else {
      table = std::make_shared<const JpegHuffmanTable>(build_jpeg_huffman_table(counts, values));
    }
    auto& list = dc ? st.parsed.dc_tables : st.parsed.ac_tables;
    if (list.size() <= th) list.resize(th + 1u);
    // Replaces the pointer, not the table behind it. Progressive scans already read hold their own
    // pointers and keep the definition that was in force for them.
    list[th] = std::move(table);
  }
  return {};
}

// Where a scan's entropy-coded data ends: the first 0xFF that is followed by
// neither 0x00 (stuffing) nor a restart marker, or the input length.
std::uint64_t scan_data_end(Input in, std::uint64_t start, bool& restart_seen) {
  const std::uint8_t* base = in.data();
  std::uint64_t pos = start;
  const std::uint64_t n = in.size();
  while (pos < n) {
    const void* hit = std::memchr(base + pos, 0xFF, n - pos);
    if (hit == nullptr) return n;
    pos = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - base);
    // A lone 0xFF as the last byte has no marker code after it, so it counts as part of the data.
    if (pos + 1 >= n) return n;
    const std::uint8_t next = base[pos + 1];
    if (next == 0x00) {
      pos += 2;
    } else if (next >= 0xD0 && next <= 0xD7) {
      // Restart markers remain inside the returned range. The flag is only ever set here, so the
      // caller must clear it beforehand.
      restart_seen = true;
      pos += 2;
    } else {
      // Fill bytes also end up here: for FF FF D9 the result is the first FF, and finding the real
      // marker code is left to the caller.
      return pos;
    }
  }
  return n;
}

// SOS. Returns Done for a baseline frame, whose parse stops at its first scan.
CodecResult<Next> read_sos(ParseState& st, std::uint64_t& pos, std::uint64_t segment_start) {
  const Input in = st.input;
  auto length = read_u16(in, pos);
  if (!length) return std::unexpected(at(std::move(length).error(), segment_start, "jpeg_sos"));
  if (*length < 2) return Next::Continue;
  // The component ids of the scan are looked up in the frame, so the frame has to come first. This
  // fault carries no location, unlike those passed through wrap below.
  if (!st.frame_seen) return std::unexpected(CodecFault::malformed("JPEG scan precedes the frame header"));

  auto wrap = [&](CodecFault f) { return std::unexpected(at(std::move(f), segment_start, "jpeg_sos")); };
  auto count = read_jpeg_byte_field(in, pos);
  if (!count) return wrap(std::move(count).error());
  if (*count == 0) return wrap(CodecFault::malformed("JPEG scan has no components"));

  ParsedJpeg& p = st.parsed;
  JpegScan scan;
  scan.components.reserve(*count);
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto id = read_jpeg_byte_field(in, pos);
    if (!id) return wrap(std::move(id).error());
    // Ids are arbitrary bytes, so the scan stores the position within the frame instead. In a
    // frame with ids 1, 2, 3, scan id 3 becomes index 2. If an id occurs twice, the first
    // component wins.
    const auto found =
        std::find_if(p.components.begin(), p.components.end(), [&](const JpegComponent& c) { return c.id == *id; });
    if (found == p.components.end()) return wrap(CodecFault::malformed("JPEG scan references an unknown component"));
    auto tables = read_jpeg_byte_field(in, pos);
    if (!tables) return wrap(std::move(tables).error());
    // DC selector in the high four bits, AC selector in the low four: 0x10 picks DC table 1 and AC
    // table 0.
    const std::uint8_t td = *tables >> 4;
    const std::uint8_t ta = *tables & 0x0F;
    if (td > 3 || ta > 3) return wrap(CodecFault::malformed("invalid JPEG scan Huffman table selector"));
    scan.components.push_back({static_cast<std::uint64_t>(found - p.components.begin()), td, ta});
  }
  auto ss = read_jpeg_byte_field(in, pos);
  if (!ss) return wrap(std::move(ss).error());
  auto se = read_jpeg_byte_field(in, pos);
  if (!se) return wrap(std::move(se).error());
  auto ah_al = read_jpeg_byte_field(in, pos);
  if (!ah_al) return wrap(std::move(ah_al).error());
  scan.ss = *ss;
  scan.se = *se;
  // Split the same way: 0x21 gives ah = 2 and al = 1.
  scan.ah = *ah_al >> 4;
  scan.al = *ah_al & 0x0F;
  // A snapshot, because a later segment may change the interval before the next scan.
  scan.restart_interval = p.restart_interval;
  scan.data_start = pos;
  bool restart_seen = false;
  scan.data_end = scan_data_end(in, pos, restart_seen);
  // Accumulates over all scans: one restart marker in any of them sets it for the file.
  if (restart_seen) p.restart_markers_seen = 1;

  // A baseline frame ends the parse here, so the tables left in the parsed result are exactly
  // those in force for its one scan.
  if (p.progressive == 0) {
    // Copied before the move below hands the scan and its component list away.
    p.scan_components = copy_scan_components(scan.components);
    p.entropy_start = scan.data_start;
    const std::uint64_t data_end = scan.data_end;
    // The length test comes first, since the data may run to the end of the input and leave no
    // marker to look at.
    const bool eoi_follows = data_end + 2 <= in.size() && in[data_end] == 0xFF && in[data_end + 1] == 0xD9;
    const std::uint64_t data_start = scan.data_start;
    p.scans.push_back(std::move(scan));
    if (eoi_follows && !restart_seen) {
      p.end = data_end;
    } else {
      // Reached when something other than a plain EOI ends the data, such as fill bytes or another
      // marker, or when restart markers occur. The search starts again at the data, so the end
      // found may lie well beyond data_end. Without any EOI the scan is refused.
      auto eoi = find_jpeg_eoi(in, data_start);
      if (!eoi) return wrap(std::move(eoi).error());
      p.end = *eoi;
    }
    return Next::Done;
  }

  // Progressive files may redefine tables between scans, so each scan keeps the lists as they
  // stand now. Only pointers are copied, not the tables.
  scan.dc_tables = p.dc_tables;
  scan.ac_tables = p.ac_tables;
  // The top-level fields describe the first scan; later scans are found only in the scan list.
  if (p.scans.empty()) {
    p.scan_components = copy_scan_components(scan.components);
    p.entropy_start = scan.data_start;
  }
  // Leaves the cursor on the 0xFF that ended the data, or at the end of the input, so the main
  // loop's search picks up the next marker from there.
  pos = scan.data_end;
  p.scans.push_back(std::move(scan));
  return Next::Continue;
}

// APP14: kept like any APPn segment; an "Adobe" payload of at least 12 bytes
// also gives the colour transform byte.
CodecResult<void> read_app14(ParseState& st, std::uint64_t& pos, std::uint64_t segment_start) {
  const Input in = st.input;
  const std::uint64_t length_pos = pos;
  auto length = read_u16(in, pos);
  if (!length) return std::unexpected(at(std::move(length).error(), segment_start, "jpeg_app14"));
  if (*length < 2) return {};
  const std::uint64_t end = length_pos + *length;
  // A payload cut short is reported without a location.
  if (end > in.size()) return std::unexpected(CodecFault::need_more(end, "truncated JPEG APP14 payload"));
  // The cursor is already past the length field, so the payload is two bytes shorter than the
  // declared length.
  const Input payload = in.subspan(pos, end - pos);
  st.parsed.segments.push_back({{0xEE}, std::vector<std::uint8_t>(payload.begin(), payload.end())});
  // A length of 14 leaves 12 payload bytes, which is what makes both the five-byte comparison and
  // the read of byte 11 stay in bounds. A shorter segment is still kept, but sets no transform.
  if (*length >= 14 && std::memcmp(payload.data(), kAdobeTag, sizeof kAdobeTag) == 0) {
    st.parsed.adobe = 1;
    st.parsed.adobe_transform = payload[11];
  }
  pos = end;
  return {};
}

// Copies the payload, without marker and length, so the segment does not depend on the input
// staying alive. A segment that ends exactly with the input is accepted here; the marker search
// then reports the missing rest.
CodecResult<void> read_kept_segment(ParseState& st, std::uint8_t marker, std::uint64_t& pos) {
  const Input in = st.input;
  const std::uint64_t length_pos = pos;
  auto length = read_u16(in, pos);
  if (!length) return std::unexpected(std::move(length).error());
  if (*length < 2) return {};
  const std::uint64_t end = length_pos + *length;
  if (end > in.size()) {
    return std::unexpected(CodecFault::need_more(end, "truncated JPEG metadata marker payload"));
  }
  const Input payload = in.subspan(pos, end - pos);
  st.parsed.segments.push_back({{marker}, std::vector<std::uint8_t>(payload.begin(), payload.end())});
  pos = end;
  return {};
}

CodecResult<void> skip_segment(ParseState& st, std::uint64_t& pos, std::uint64_t segment_start) {
  const Input in = st.input;
  const std::uint64_t length_pos = pos;
  auto length = read_u16(in, pos);
  if (!length) return std::unexpected(at(std::move(length).error(), segment_start, "jpeg_segment"));
  if (*length < 2) return {};
  const std::uint64_t end = length_pos + *length;
  // Unlike the kept segments, one ending exactly with the input is refused at once, since no
  // further marker can follow. The fault then points at this segment.
  if (end >= in.size()) {
    return std::unexpected(at(CodecFault::need_more(in.size() + 1, "JPEG marker stream ended unexpectedly"),
                              segment_start, "jpeg_marker"));
  }
  pos = end;
  return {};
}

// Wraps a segment reader's fault with the segment's offset and identity.
CodecResult<void> wrapped(CodecResult<void> r, std::uint64_t segment_start, const char* identity) {
  // Serves readers whose faults all get the same location. The frame, scan and APP14 readers add
  // theirs themselves, because some of their faults go out without one.
  if (r) return r;
  return std::unexpected(at(std::move(r).error(), segment_start, identity));
}

}  // namespace

// ---------------------------------------------------------------------------

CodecResult<std::uint8_t> read_jpeg_byte_field(std::span<const std::uint8_t> input, std::uint64_t& cursor) {
  // The cursor moves only on success; on failure the fault carries the length needed for this one
  // byte.
  if (cursor >= input.size()) return std::unexpected(CodecFault::need_more(cursor + 1, "truncated JPEG byte field"));
  return input[cursor++];
}

// Returns the position of the 0xFF of the first FF D9 at or after start. It looks at byte pairs
// only and does not step over segments by their length.
CodecResult<std::uint64_t> find_jpeg_eoi(std::span<const std::uint8_t> input, std::uint64_t start) {
  const std::uint8_t* base = input.data();
  const std::uint64_t n = input.size();
  std::uint64_t pos = start;
  while (pos + 1 < n) {
    // Leaves the last byte out of the search, so that a byte always follows any hit.
    const void* hit = std::memchr(base + pos, 0xFF, n - 1 - pos);
    if (hit == nullptr) break;
    pos = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[pos + 1] == 0xD9) return pos;
    // Advances by one, not two, because the next byte may itself be the 0xFF of the marker: with
    // FF FF D9 from position 10 the result is 11.
    ++pos;
  }
  return std::unexpected(CodecFault::malformed("JPEG entropy stream has no EOI marker"));
}

// Assigns codes in increasing order within a length and doubles the code on going one bit longer.
// Take two codes of length 2, one of length 3 and symbols 5, 6, 7: the codes are 00, 01 and 100.
// Counts that do not fit cause no fault here, but give a table that fails when used.
JpegHuffmanTable build_jpeg_huffman_table(std::span<const std::uint8_t, 16> counts,
                                          std::span<const std::uint8_t> values) {
  JpegHuffmanTable t;
  t.values.assign(values.begin(), values.end());
  t.fast.fill(JPEG_FAST_MISS);
  // A length without codes keeps -1, which every code exceeds, so the bit-by-bit decoder moves on
  // to the next length.
  t.max_code.fill(-1);
  t.max_code[17] = JPEG_MAX_CODE_SENTINEL;
  t.value_offset.fill(0);

  std::int32_t code = 0;
  std::size_t index = 0;
  bool usable = true;
  for (std::size_t length = 1; length <= 16 && usable; ++length) {
    const std::size_t n = counts[length - 1];
    if (n != 0) {
      const std::int32_t first_code = code;
      const std::size_t first_index = index;
      for (std::size_t i = 0; i < n; ++i) {
        // A code of this length must fit its bits. Three codes of length 1 fail at the third, as 2
        // is not below 2.
        if (code >= (std::int32_t{1} << length)) {
          usable = false;
          break;
        }
        // A code without a symbol (more codes than values) stays out of the
        // fast table, so that both decoding paths report it.
        if (length <= 10 && index < values.size()) {
          const std::uint8_t symbol = values[index];
          // Every 10-bit pattern that begins with the code gets the same entry, with the length in
          // the high byte and the symbol in the low one. Code 01 for symbol 6 fills entries 256 to
          // 511 with 0x0206.
          const std::size_t start = static_cast<std::size_t>(code) << (10 - length);
          const std::size_t span = std::size_t{1} << (10 - length);
          const auto entry = static_cast<std::uint16_t>((length << 8) | symbol);
          std::fill_n(t.fast.begin() + static_cast<std::ptrdiff_t>(start), span, entry);
        }
        ++code;
        ++index;
      }
      if (!usable) break;
      t.max_code[length] = code - 1;
      // Adding the offset to a code gives its index in the symbol list. In the example above, code
      // 100 is 4 and its first index 2, so the offset is -2 and the code leads to symbol 7. The
      // offset may thus be negative.
      t.value_offset[length] = support::saturating_sub(static_cast<std::int32_t>(first_index), first_code);
    }
    code <<= 1;
  }
  // Shorter lengths may already have filled entries, so everything is reset. With no max_code left
  // at 0 or above, the bit-by-bit decoder reports an empty table.
  if (!usable) {
    t.values.assign(1, 0);
    t.fast.fill(JPEG_FAST_MISS);
    t.max_code.fill(-1);
    t.max_code[17] = JPEG_MAX_CODE_SENTINEL;
    t.value_offset.fill(0);
  }
  return t;
}

std::vector<JpegScanComponent> copy_scan_components(const std::vector<JpegScanComponent>& components) {
  return components;
}

JpegHuffmanSpec standard_jpeg_huffman_spec(StandardJpegTable table) {
  const auto i = static_cast<std::size_t>(table);
  switch (table) {
    case StandardJpegTable::LuminanceDc:
    case StandardJpegTable::ChrominanceDc:
      // Both DC tables have the same symbol list and differ only in their counts.
      return {kCounts[i], DC_VALUES};
    case StandardJpegTable::LuminanceAc:
      return {kCounts[i], AC_LUMINANCE_VALUES};
    case StandardJpegTable::ChrominanceAc:
      return {kCounts[i], AC_CHROMINANCE_VALUES};
  }
  // Reached only for a value outside the enumeration, which must not be used as an index.
  return {kCounts[0], DC_VALUES};
}

const SharedJpegHuffmanTable& standard_jpeg_huffman_table(StandardJpegTable table) {
  // Built once, on first use; function-local statics are initialised safely
  // when several threads arrive together.
  static const std::array<SharedJpegHuffmanTable, 4> tables = [] {
    std::array<SharedJpegHuffmanTable, 4> built;
    for (std::size_t i = 0; i < 4; ++i) {
      // The array is filled in enumerator order, which the lookup by enumerator below relies on.
      const JpegHuffmanSpec table_def = standard_jpeg_huffman_spec(static_cast<StandardJpegTable>(i));
      built[i] = std::make_shared<const JpegHuffmanTable>(build_jpeg_huffman_table(table_def.counts, table_def.values));
    }
    return built;
  }();
  return tables[static_cast<std::size_t>(table)];
}

// Alternates between finding a marker and letting its reader move the cursor past the segment. A
// baseline file returns from its first scan, a progressive one at EOI, so a progressive file cut
// off before EOI ends in a fault.
CodecResult<ParsedJpeg> parse_jpeg_markers(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return std::unexpected(CodecFault::need_more(2, "truncated JPEG 16-bit field"));
  if (input[0] != 0xFF || input[1] != 0xD8) return std::unexpected(CodecFault::malformed("invalid JPEG SOI marker"));

  ParseState st{input, {}, false};
  const std::uint64_t n = input.size();
  std::uint64_t pos = 2;
  for (;;) {
    // Taken before the search, so a reported location may precede the marker by the bytes skipped
    // on the way.
    const std::uint64_t segment_start = pos;
    // Marker search: bytes other than 0xFF are skipped, 0xFF 0xFF is fill,
    // 0xFF 0x00 is not a marker.
    std::uint8_t code = 0;
    for (;;) {
      if (pos >= n) {
        return std::unexpected(
            at(CodecFault::need_more(n + 1, "JPEG marker stream ended unexpectedly"), segment_start, "jpeg_marker"));
      }
      if (input[pos] != 0xFF) {
        ++pos;
        continue;
      }
      if (pos + 1 >= n) {
        return std::unexpected(
            at(CodecFault::need_more(pos + 2, "truncated JPEG marker code"), segment_start, "jpeg_marker"));
      }
      const std::uint8_t c = input[pos + 1];
      if (c == 0xFF) {
        // Steps by one, so that the second 0xFF can start the marker.
        ++pos;
      } else if (c == 0x00) {
        pos += 2;
      } else {
        code = c;
        pos += 2;
        break;
      }
    }

    switch (code) {
      case 0xC0:
      case 0xC2:
        if (auto r = read_frame_header(st, code, pos, segment_start); !r) return std::unexpected(std::move(r).error());
        break;
      case 0xC4:
        if (auto r = wrapped(read_dht(st, pos), segment_start, "jpeg_dht"); !r)
          return std::unexpected(std::move(r).error());
        break;
      case 0xDA: {
        auto r = read_sos(st, pos, segment_start);
        if (!r) return std::unexpected(std::move(r).error());
        if (*r == Next::Done) return std::move(st.parsed);
        break;
      }
      case 0xDB:
        if (auto r = wrapped(read_dqt(st, pos), segment_start, "jpeg_dqt"); !r)
          return std::unexpected(std::move(r).error());
        break;
      case 0xDD:
        if (auto r = wrapped(read_dri(st, pos), segment_start, "jpeg_dri"); !r)
          return std::unexpected(std::move(r).error());
        break;
      case 0xEE:
        if (auto r = read_app14(st, pos, segment_start); !r) return std::unexpected(std::move(r).error());
        break;
      case 0x01:
        return std::unexpected(CodecFault::malformed("unexpected JPEG TEM marker"));
      case 0xD9:
        // A progressive file gets here after its scans; a baseline file only if it has none.
        if (st.parsed.scans.empty()) return std::unexpected(CodecFault::malformed("JPEG contains no scan"));
        // The cursor is already past the marker, so this is the position of its 0xFF, as
        // find_jpeg_eoi gives for baseline files.
        st.parsed.end = pos - 2;
        return std::move(st.parsed);
      default:
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
          if (auto r = wrapped(read_kept_segment(st, code, pos), segment_start, "jpeg_metadata"); !r) {
            return std::unexpected(std::move(r).error());
          }
        } else if (code >= 0xD0 && code <= 0xD7) {
          // Restart markers between segments carry no length.
        } else {
          // Frame headers other than C0 and C2 are skipped here too. They leave frame_seen unset,
          // so without a supported header the file is refused at its first scan.
          if (auto r = skip_segment(st, pos, segment_start); !r) return std::unexpected(std::move(r).error());
        }
        break;
    }
  }
}

}  // namespace mavrel::codecs::jpeg
