// Tests of the JPEG marker parser: record contents, the Huffman decoding
// tables, and every failure with its message, offset and identity.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codecs/jpeg/decode/parser.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;
using Kind = CodecFault::Kind;

// With identity set, the fault must be an At wrapper with that identity and offset, and kind,
// message and minimum describe the fault inside it. Without identity the fault must come
// unwrapped, and offset is not looked at.
struct ExpectedFault {
  Kind kind;
  std::string message;
  std::optional<std::uint64_t> minimum = std::nullopt;  // NeedMore only
  const char* identity = nullptr;                       // At wrapper, when set
  std::uint64_t offset = 0;
};

// Peels off the wrapper when one is expected and then checks the inner fault. A minimum is
// compared only when the case gives one, so a NeedMore case without it would pass with any value.
void expect_fault(const CodecResult<ParsedJpeg>& r, const ExpectedFault& want) {
  ASSERT_FALSE(r.has_value());
  const CodecFault* f = &r.error();
  if (want.identity != nullptr) {
    ASSERT_EQ(f->kind(), Kind::At) << f->debug();
    EXPECT_STREQ(f->identity(), want.identity);
    EXPECT_EQ(f->offset(), want.offset);
    f = f->inner();
  } else {
    // A wrapper where none is expected counts as a failure too, so the table of cases also pins
    // down which faults are reported bare.
    ASSERT_NE(f->kind(), Kind::At) << f->debug();
  }
  EXPECT_EQ(f->kind(), want.kind) << f->debug();
  EXPECT_EQ(f->message(), want.message);
  if (want.minimum) {
    EXPECT_EQ(f->minimum(), *want.minimum);
  }
}

// The fields are component id, horizontal factor, vertical factor and quantisation table number.
const std::vector<FrameComponent> kParserGrey = {{1, 1, 1, 0}};
const std::vector<FrameComponent> kYcc420 = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};

// SOI, tables and a grey 8x8 frame up to (not including) its SOS.
JpegWriter grey_header(std::uint8_t sof = 0xC0) {
  JpegWriter w;
  // Changing the SOF code does not change the length, so offsets measured on the default header
  // also hold for a progressive one.
  w.soi().dqt(0).sof(sof, 8, 8, kParserGrey).standard_tables();
  return w;
}

Bytes grey_file() {
  return make_baseline_jpeg(8, 8, kParserGrey, [](std::size_t, std::size_t, std::size_t) { return dc_block(16); });
}

TEST(JpegParser, ReadsAFrame) {
  JpegWriter w;
  w.soi().segment(0xE0, {'J', 'F', 'I', 'F', 0}).dqt(0).dqt(1).sof(0xC0, 20, 10, kYcc420).standard_tables().dri(3);
  w.segment(0xFE, {'h', 'i'});
  w.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}});
  // Entropy-coded data starts right behind the SOS header; the offset is taken here because the
  // parser reports positions from the start of the file.
  const std::size_t data_start = w.bytes.size();
  // FF 00 is a data byte of 0xFF with its stuffed zero and must not be taken for the end of the
  // scan.
  w.raw({0x12, 0xFF, 0x00, 0x34});
  const std::size_t data_end = w.bytes.size();
  w.eoi();

  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  const ParsedJpeg& p = *r;
  EXPECT_EQ(p.width, 20);
  EXPECT_EQ(p.height, 10);
  EXPECT_EQ(p.component_count, 3);
  EXPECT_EQ(p.max_h, 2);
  EXPECT_EQ(p.max_v, 2);
  EXPECT_EQ(p.progressive, 0);
  ASSERT_EQ(p.components.size(), 3u);
  EXPECT_EQ(p.components[0], (JpegComponent{1, 2, 2, 0}));
  EXPECT_EQ(p.components[2], (JpegComponent{3, 1, 1, 1}));
  ASSERT_EQ(p.quant_tables.size(), 2u);
  EXPECT_EQ(p.quant_tables[1].defined, 1);
  EXPECT_EQ(p.quant_tables[1].values[63], 1);
  EXPECT_EQ(p.restart_interval, 3);
  ASSERT_EQ(p.scans.size(), 1u);
  EXPECT_EQ(p.scans[0].data_start, data_start);
  EXPECT_EQ(p.scans[0].data_end, data_end);
  EXPECT_EQ(p.scans[0].restart_interval, 3);
  EXPECT_EQ(p.scans[0].se, 63);
  EXPECT_TRUE(p.scans[0].dc_tables.empty());  // baseline scans take no snapshots
  EXPECT_EQ(p.entropy_start, data_start);
  // The end is the position of the EOI marker's 0xFF, not the position after the marker.
  EXPECT_EQ(p.end, data_end);
  ASSERT_EQ(p.scan_components.size(), 3u);
  // The scan names component id 2, but the record holds its zero-based place in the frame, 1,
  // followed by the DC and AC table numbers.
  EXPECT_EQ(p.scan_components[1], (JpegScanComponent{1, 1, 1}));
  // Application and comment segments are kept in file order, with the payload stripped of its
  // length field. Tables, the frame header and the restart interval do not appear in this list.
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.segments[0], (JpegSegment{{0xE0}, {'J', 'F', 'I', 'F', 0}}));
  EXPECT_EQ(p.segments[1], (JpegSegment{{0xFE}, {'h', 'i'}}));
  EXPECT_EQ(p.restart_markers_seen, 0);
  EXPECT_EQ(p.adobe, 0);
}

TEST(JpegParser, SharesTheStandardTables) {
  auto r = parse_jpeg_markers(grey_file());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->dc_tables.size(), 2u);
  // Comparing the pointers, not the contents, shows that the parser hands out the shared table
  // object instead of building an equal one.
  EXPECT_EQ(r->dc_tables[0].get(), standard_jpeg_huffman_table(StandardJpegTable::LuminanceDc).get());
  EXPECT_EQ(r->ac_tables[1].get(), standard_jpeg_huffman_table(StandardJpegTable::ChrominanceAc).get());
  // Sharing gives the form that building from the same lists gives.
  for (int i = 0; i < 4; ++i) {
    const auto which = static_cast<StandardJpegTable>(i);
    const JpegHuffmanSpec table_def = standard_jpeg_huffman_spec(which);
    EXPECT_EQ(*standard_jpeg_huffman_table(which), build_jpeg_huffman_table(table_def.counts, table_def.values));
  }
}

// The same identity check on a file from another program: its DHT segments have to be matched to
// the standard tables by their contents.
TEST(JpegParser, CjpegFilesUseTheStandardTables) {
  MAVREL_REQUIRE_JPEG_TOOLS();
  TempDir dir;
  const Bytes file = cjpeg(dir, 16, 16, 3, "-sample 2x2");
  ASSERT_FALSE(file.empty());
  auto r = parse_jpeg_markers(file);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dc_tables[0].get(), standard_jpeg_huffman_table(StandardJpegTable::LuminanceDc).get());
  EXPECT_EQ(r->dc_tables[1].get(), standard_jpeg_huffman_table(StandardJpegTable::ChrominanceDc).get());
  EXPECT_EQ(r->ac_tables[0].get(), standard_jpeg_huffman_table(StandardJpegTable::LuminanceAc).get());
  EXPECT_EQ(r->ac_tables[1].get(), standard_jpeg_huffman_table(StandardJpegTable::ChrominanceAc).get());
}

TEST(JpegParser, BuildsTheDecodingForm) {
  // Codes: 0 (len 1) -> 'a'; 10 (len 2) -> 'b'; 110, 111 (len 3) -> 'c', 'd'.
  const std::array<std::uint8_t, 16> counts = {1, 1, 2};
  const Bytes values = {'a', 'b', 'c', 'd'};
  const JpegHuffmanTable t = build_jpeg_huffman_table(counts, values);
  EXPECT_EQ(t.values, values);
  // The fast table is indexed by the next ten bits, and an entry is the code length shifted left
  // by 8, or'ed with the value. A short code fills every index it begins: the one-bit code 0 takes
  // 0 to 511, 10 takes 512 to 767, 110 takes 768 to 895 and 111 takes 896 to 1023.
  EXPECT_EQ(t.fast[0], (1 << 8) | 'a');
  EXPECT_EQ(t.fast[511], (1 << 8) | 'a');
  EXPECT_EQ(t.fast[512], (2 << 8) | 'b');
  EXPECT_EQ(t.fast[768], (3 << 8) | 'c');
  EXPECT_EQ(t.fast[1023], (3 << 8) | 'd');
  // The largest code of each length, or -1 for a length that has no codes: binary 10 is 2 and 111
  // is 7.
  EXPECT_EQ(t.max_code[0], -1);
  EXPECT_EQ(t.max_code[1], 0);
  EXPECT_EQ(t.max_code[2], 2);
  EXPECT_EQ(t.max_code[3], 7);
  EXPECT_EQ(t.max_code[4], -1);
  // Larger than any 17-bit code, so a search that walks up the lengths while the code exceeds
  // max_code must stop here.
  EXPECT_EQ(t.max_code[17], 0x7FFFFF);
  // Adding the offset to a code gives its index in values: first value index minus first code. For
  // length 3 that is 2 - 6, so code 6 leads to index 2 ('c') and code 7 to index 3 ('d').
  EXPECT_EQ(t.value_offset[2], 1 - 2);
  EXPECT_EQ(t.value_offset[3], 2 - 6);
  EXPECT_EQ(t.value_offset[4], 0);

  // A 16-bit code is not in the fast table.
  std::array<std::uint8_t, 16> long_counts{};
  long_counts[15] = 1;
  const JpegHuffmanTable l = build_jpeg_huffman_table(long_counts, Bytes{7});
  EXPECT_EQ(l.fast[0], JPEG_FAST_MISS);
  // The single 16-bit code is 0, so its maximum is 0, which differs from the -1 of an empty
  // length.
  EXPECT_EQ(l.max_code[16], 0);
}

// One bit has room for two codes, so three cannot exist. The builder does not fail; it returns a
// table in which every lookup misses and no length has a code, with a single zero as its values.
TEST(JpegParser, OverfullCountsMakeAnUnusableTable) {
  const std::array<std::uint8_t, 16> counts = {3};  // three codes of one bit
  const JpegHuffmanTable t = build_jpeg_huffman_table(counts, Bytes{1, 2, 3});
  EXPECT_EQ(t.values, Bytes{0});
  for (std::uint16_t e : t.fast) ASSERT_EQ(e, JPEG_FAST_MISS);
  for (std::size_t l = 0; l <= 16; ++l) EXPECT_EQ(t.max_code[l], -1);
  EXPECT_EQ(t.max_code[17], 0x7FFFFF);
  for (std::int32_t v : t.value_offset) EXPECT_EQ(v, 0);
}

TEST(JpegParser, SkipsGarbageFillAndUnknownSegments) {
  JpegWriter w;
  w.soi().raw({0x00, 0x12, 0xFF, 0x00, 0xFF, 0xFF, 0xFF});  // junk, a non-marker FF 00, fill bytes
  // Bytes between two segments that do not start with 0xFF are passed over as well.
  w.dqt(0).raw({0xAB, 0xCD});
  w.segment(0xC1, {1, 2, 3});  // SOF1: not a frame header here, skipped
  // If a length were read here, the FF C0 of the next marker would be taken as 65472 and the frame
  // header would be swallowed.
  w.raw({0xFF, 0xD3});         // a stray restart marker has no length
  w.sof(0xC0, 8, 8, kParserGrey).standard_tables();
  w.sos({{1, 0, 0}}).raw({0x00}).eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->width, 8);
}

TEST(JpegParser, DhtClassTwoIsAnAcTable) {
  JpegWriter w = grey_header();
  const std::array<std::uint8_t, 16> counts = {1};
  // The high half of the byte is the class and the low half is the table number: 0x23 is class 2,
  // table 3. A nonzero class goes to the AC list.
  w.dht(0x23, counts, Bytes{9});
  w.sos({{1, 0, 0}}).raw({0x00}).eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value());
  // The list grows up to the highest number used, and table 2, which was not defined, is a null
  // pointer in between. Code that picks a table by number has to allow for that.
  ASSERT_EQ(r->ac_tables.size(), 4u);
  ASSERT_NE(r->ac_tables[3], nullptr);
  EXPECT_EQ(r->ac_tables[3]->values, Bytes{9});
  EXPECT_EQ(r->ac_tables[2], nullptr);
  EXPECT_EQ(r->dc_tables.size(), 2u);
}

TEST(JpegParser, SixteenBitQuantisationTables) {
  std::array<std::uint16_t, 64> q;
  // Values from 300 to 363 do not fit in a byte, so reading them at the wrong width would show.
  for (std::size_t k = 0; k < 64; ++k) q[k] = static_cast<std::uint16_t>(300 + k);
  JpegWriter w;
  w.soi().dqt_values(2, q, true).sof(0xC0, 8, 8, {{1, 1, 1, 2}}).standard_tables();
  w.sos({{1, 0, 0}}).raw({0x00}).eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value());
  // Defining table 2 alone gives a list of three; the entries below it exist but are marked as not
  // defined.
  ASSERT_EQ(r->quant_tables.size(), 3u);
  EXPECT_EQ(r->quant_tables[0].defined, 0);
  EXPECT_EQ(r->quant_tables[2].defined, 1);
  EXPECT_EQ(r->quant_tables[2].values, q);
}

TEST(JpegParser, BaselineStopsAtTheFirstScan) {
  JpegWriter w = grey_header();
  w.sos({{1, 0, 0}});
  const std::size_t data_start = w.bytes.size();
  w.raw({0x55});
  w.dht_standard(0x02, StandardJpegTable::LuminanceDc);  // never read
  w.segment(0xE1, {1});                                  // never read
  w.sos({{1, 0, 0}}).raw({0x66});
  const std::size_t eoi = w.bytes.size();
  w.eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->scans.size(), 1u);
  // Two different ends: the scan's data stops at the first marker that is not a restart marker,
  // here the DHT, while the file's end is the EOI found farther on.
  EXPECT_EQ(r->scans[0].data_end, data_start + 1);
  EXPECT_EQ(r->end, eoi);
  EXPECT_TRUE(r->segments.empty());
  // Had the DHT after the scan been read, its table number 2 would have made this list three long.
  EXPECT_EQ(r->dc_tables.size(), 2u);
}

TEST(JpegParser, RestartMarkersInABaselineScan) {
  JpegWriter w = grey_header();
  w.dri(1).sos({{1, 0, 0}}).raw({0x11}).rst(0).raw({0x22});
  const std::size_t eoi = w.bytes.size();
  w.eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->restart_markers_seen, 1);
  EXPECT_EQ(r->end, eoi);
  // A restart marker is counted but does not end the data, which therefore runs through both
  // intervals up to the EOI.
  EXPECT_EQ(r->scans[0].data_end, eoi);
}

TEST(JpegParser, BaselineEndFollowsFillBytesToEoi) {
  JpegWriter w = grey_header();
  w.sos({{1, 0, 0}}).raw({0x11, 0xFF, 0xFF});
  const std::size_t eoi = w.bytes.size();
  w.eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value());
  // Three 0xFF bytes in a row precede the 0xD9. The data ends at the first of them, while the
  // file's end is the last, the one that belongs to the marker.
  EXPECT_EQ(r->scans[0].data_end, eoi - 2);
  EXPECT_EQ(r->end, eoi);
}

// The transform is the twelfth payload byte. The segment length counts its own two bytes, so a
// payload of 11 makes length 13, which is one too short, and 12 makes the accepted 14.
TEST(JpegParser, AdobeSegment) {
  struct Case {
    Bytes payload;
    std::uint8_t adobe;
    std::uint8_t transform;
  };
  const Case cases[] = {
      {{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0}, 0, 0},     // length 13: too short
      {{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2}, 1, 2},  // length 14
      {{'A', 'd', 'o', 'b', 'x', 0, 100, 0, 0, 0, 0, 2}, 0, 0},  // another tag
  };
  for (const Case& c : cases) {
    JpegWriter w = grey_header();
    w.segment(0xEE, c.payload).sos({{1, 0, 0}}).raw({0x00}).eoi();
    auto r = parse_jpeg_markers(w.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->adobe, c.adobe);
    EXPECT_EQ(r->adobe_transform, c.transform);
    // The segment is recorded with its full payload even when it does not count as an Adobe
    // segment.
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_EQ(r->segments[0].marker, Bytes{0xEE});
    EXPECT_EQ(r->segments[0].payload, c.payload);
  }
  // A later Adobe segment overrides an earlier one.
  JpegWriter w = grey_header();
  w.app14(1).app14(0).sos({{1, 0, 0}}).raw({0x00}).eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->adobe, 1);
  EXPECT_EQ(r->adobe_transform, 0);
}

// A length field includes itself, so values below 2 cannot be right. They are treated as an empty
// payload, and parsing goes on directly after the two length bytes.
TEST(JpegParser, ShortLengthsMakeEmptySegments) {
  JpegWriter w = grey_header();
  w.raw({0xFF, 0xE3, 0x00, 0x01});  // APP3 of length 1: not recorded
  w.raw({0xFF, 0xDB, 0x00, 0x00});  // DQT of length 0: no table
  w.sos({{1, 0, 0}}).raw({0x00}).eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->segments.empty());
  // The one table comes from grey_header; the empty DQT neither adds one nor removes it.
  EXPECT_EQ(r->quant_tables.size(), 1u);
}

// A DHT between scans can replace a table that an earlier scan needs, so each progressive scan
// keeps the tables in force at its own SOS. The numbers after the components are the first and
// last coefficient and the high and low bit positions.
TEST(JpegParser, ProgressiveScansKeepTheirTables) {
  JpegWriter w;
  w.soi().dqt(0).sof(0xC2, 8, 8, kParserGrey).dht_standard(0x00, StandardJpegTable::LuminanceDc);
  w.sos({{1, 0, 0}}, 0, 0, 0, 1);
  const std::size_t first_data = w.bytes.size();
  w.raw({0x00});
  w.dht_standard(0x10, StandardJpegTable::LuminanceAc);
  w.sos({{1, 0, 0}}, 1, 63, 0, 0).raw({0x00});
  w.dht_standard(0x10, StandardJpegTable::ChrominanceAc);  // replaces AC table 0
  w.sos({{1, 0, 0}}, 0, 0, 1, 0).raw({0x00});
  const std::size_t eoi = w.bytes.size();
  w.eoi();
  auto r = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  const ParsedJpeg& p = *r;
  EXPECT_EQ(p.progressive, 1);
  ASSERT_EQ(p.scans.size(), 3u);
  // Stays at the data of the first scan, although two more scans follow.
  EXPECT_EQ(p.entropy_start, first_data);
  EXPECT_EQ(p.end, eoi);
  // No AC table had been defined when this first scan began.
  EXPECT_TRUE(p.scans[0].ac_tables.empty());
  EXPECT_EQ(p.scans[0].al, 1);
  EXPECT_EQ(p.scans[1].ac_tables[0].get(), standard_jpeg_huffman_table(StandardJpegTable::LuminanceAc).get());
  EXPECT_EQ(p.scans[2].ac_tables[0].get(), standard_jpeg_huffman_table(StandardJpegTable::ChrominanceAc).get());
  EXPECT_EQ(p.scans[2].ah, 1);
  EXPECT_EQ(p.scans[1].ss, 1);
  // The list of the whole file shows the state after the last DHT, so it agrees with scan 2 and
  // not with scan 1.
  EXPECT_EQ(p.ac_tables[0].get(), standard_jpeg_huffman_table(StandardJpegTable::ChrominanceAc).get());
}

TEST(JpegParser, FindsEoi) {
  const Bytes data = {0x00, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9};
  auto a = find_jpeg_eoi(data, 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 3u);
  // Starting at 4, in the middle of the first marker, the lone 0xD9 does not count and the next
  // full FF D9 at 5 is found.
  EXPECT_EQ(*find_jpeg_eoi(data, 4), 5u);
  auto none = find_jpeg_eoi(data, 6);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "JPEG entropy stream has no EOI marker");
  std::uint64_t cursor = 6;
  auto byte = read_jpeg_byte_field(data, cursor);
  ASSERT_TRUE(byte.has_value());
  EXPECT_EQ(*byte, 0xD9);
  EXPECT_EQ(cursor, 7u);
  auto past = read_jpeg_byte_field(data, cursor);
  ASSERT_FALSE(past.has_value());
  // The minimum is the total length the data must have: reading index 7 needs 8 bytes.
  EXPECT_EQ(past.error().minimum(), 8u);
  EXPECT_EQ(past.error().message(), "truncated JPEG byte field");
}

// Files that fail, with the fault they give. Offsets are segment starts (where
// the search for the failing segment's marker began).
struct ParserFaultCase {
  const char* name;
  // A function, so the file is built when its test runs and not while the table is being set up.
  std::function<Bytes()> file;
  ExpectedFault fault;
};

// Appends a minimal scan and an EOI, so that the defect under test is what stops the parser and
// not an early end of the data.
Bytes with_scan(JpegWriter w) {
  w.sos({{1, 0, 0}}).raw({0x00}).eoi();
  return w.bytes;
}

// For files cut off in the middle of a segment. The tail starts right after the SOI, which is why
// these cases report offset 2.
Bytes header_then(const Bytes& tail) {
  JpegWriter w;
  w.soi().raw(tail);
  return w.bytes;
}

// The DQT takes 2 bytes of marker, 2 of length, 1 for precision and number, and 64 values, so the
// next segment starts at 71.
const std::size_t kAfterDqt = 2 + 4 + 65;  // SOI, then one 8-bit DQT segment
// Computed during start-up from kParserGrey, and used by the table below. Objects in one source
// file are initialised from top to bottom, so these three have to stay in this order.
const std::size_t kGreyHeader = grey_header().bytes.size();

const ParserFaultCase kFaultCases[] = {
    {"one_byte", [] { return Bytes{0xFF}; }, {Kind::NeedMore, "truncated JPEG 16-bit field", 2}},
    {"not_soi",
     [] {
       return Bytes{0xFF, 0xD9, 0xFF};
     },
     {Kind::Malformed, "invalid JPEG SOI marker"}},
    {"soi_only",
     [] {
       return Bytes{0xFF, 0xD8};
     },
     {Kind::NeedMore, "JPEG marker stream ended unexpectedly", 3, "jpeg_marker", 2}},
    {"last_byte_ff",
     [] {
       // The search starts at 2, skips the zero and finds 0xFF at index 3; the code would be at
       // index 4, so 5 bytes are needed. The offset stays where the search began.
       return Bytes{0xFF, 0xD8, 0x00, 0xFF};
     },
     {Kind::NeedMore, "truncated JPEG marker code", 5, "jpeg_marker", 2}},
    {"twelve_bit",
     [] {
       JpegWriter w;
       w.soi().dqt(0).sof(0xC0, 8, 8, kParserGrey, 12);
       return with_scan(w);
     },
     {Kind::Malformed, "unsupported JPEG sample precision", std::nullopt, "jpeg_sof", kAfterDqt}},
    {"two_components",
     [] {
       JpegWriter w;
       w.soi().dqt(0).sof(0xC0, 8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}});
       return with_scan(w);
     },
     {Kind::Malformed, "unsupported JPEG component count", std::nullopt, "jpeg_sof", kAfterDqt}},
    {"zero_width",
     [] {
       JpegWriter w;
       w.soi().dqt(0).sof(0xC0, 0, 8, kParserGrey);
       return with_scan(w);
     },
     {Kind::Malformed, "JPEG frame dimensions must be nonzero", std::nullopt, "jpeg_sof", kAfterDqt}},
    {"sampling_factor",
     [] {
       JpegWriter w;
       w.soi().dqt(0).sof(0xC0, 8, 8, {{1, 5, 1, 0}});
       return with_scan(w);
     },
     {Kind::Malformed, "invalid JPEG sampling factor", std::nullopt, "jpeg_sof", kAfterDqt}},
    {"quant_selector",
     [] {
       JpegWriter w;
       w.soi().dqt(0).sof(0xC0, 8, 8, {{1, 1, 1, 4}});
       return with_scan(w);
     },
     {Kind::Malformed, "invalid JPEG quantization table selector", std::nullopt, "jpeg_sof", kAfterDqt}},
    {"duplicate_frame",
     [] {
       JpegWriter w;
       // The second header is progressive and the first baseline, so the duplicate rule is shown
       // to hold across both kinds.
       w.soi().sof(0xC0, 8, 8, kParserGrey).sof(0xC2, 8, 8, kParserGrey);
       return with_scan(w);
     },
     {Kind::Malformed, "duplicate JPEG frame header"}},
    {"truncated_frame",
     [] {
       // Eight bytes are there. Precision is at index 6 and the 16-bit height takes 7 and 8, so 9
       // are needed.
       return header_then({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00});
     },
     {Kind::NeedMore, "truncated JPEG 16-bit field", 9, "jpeg_sof", 2}},
    {"lossless_frame",
     [] {
       JpegWriter w;
       // SOF3 is skipped as an unknown segment, so the fault arises later, at the SOS, which finds
       // no frame.
       w.soi().dqt(0).sof(0xC3, 8, 8, kParserGrey).standard_tables();
       return with_scan(w);
     },
     {Kind::Malformed, "JPEG scan precedes the frame header"}},
    {"arithmetic_frame",
     [] {
       JpegWriter w;
       w.soi().dqt(0).sof(0xC9, 8, 8, kParserGrey);
       return with_scan(w);
     },
     {Kind::Malformed, "JPEG scan precedes the frame header"}},
    {"no_scan",
     [] {
       JpegWriter w;
       w.soi().dqt(0).sof(0xC0, 8, 8, kParserGrey).eoi();
       return w.bytes;
     },
     {Kind::Malformed, "JPEG contains no scan"}},
    {"tem",
     [] {
       return header_then({0xFF, 0x01});
     },
     {Kind::Malformed, "unexpected JPEG TEM marker"}},
    {"quant_table_id",
     [] {
       JpegWriter w;
       w.soi().dqt(4);
       return with_scan(w);
     },
     {Kind::Malformed, "invalid JPEG quantization table id", std::nullopt, "jpeg_dqt", 2}},
    {"truncated_quant_values",
     [] {
       // Length 0x43 is 67: 2 for itself, 1 for the table byte and 64 values. Three values are
       // present, and the fourth, at index 10, needs 11 bytes.
       return header_then({0xFF, 0xDB, 0x00, 0x43, 0x00, 1, 2, 3});
     },
     {Kind::NeedMore, "truncated JPEG byte field", 11, "jpeg_dqt", 2}},
    {"truncated_16_bit_quant_values",
     [] {
       // The high half of 0x10 selects 16-bit values. The second value starts at index 9 and needs
       // index 10 too, so the minimum is 11 again.
       return header_then({0xFF, 0xDB, 0x00, 0x83, 0x10, 1, 2, 3});
     },
     {Kind::NeedMore, "truncated JPEG 16-bit field", 11, "jpeg_dqt", 2}},
    {"huffman_table_id",
     [] {
       JpegWriter w = grey_header();
       const std::array<std::uint8_t, 16> counts = {1};
       w.dht(0x04, counts, Bytes{0});
       return with_scan(w);
     },
     {Kind::Malformed, "invalid JPEG Huffman table id", std::nullopt, "jpeg_dht", kGreyHeader}},
    {"truncated_huffman_values",
     [] { return header_then({0xFF, 0xC4, 0x00, 0x20, 0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); },
     {Kind::NeedMore, "truncated JPEG byte", 25, "jpeg_dht", 2}},
    {"truncated_huffman_counts",
     [] {
       return header_then({0xFF, 0xC4, 0x00, 0x20, 0x00, 0, 3});
     },
     {Kind::NeedMore, "truncated JPEG byte field", 10, "jpeg_dht", 2}},
    {"scan_without_components",
     [] {
       JpegWriter w = grey_header();
       w.segment(0xDA, {0, 0, 63, 0}).eoi();
       return w.bytes;
     },
     {Kind::Malformed, "JPEG scan has no components", std::nullopt, "jpeg_sos", kGreyHeader}},
    {"scan_unknown_component",
     [] {
       JpegWriter w = grey_header();
       w.sos({{9, 0, 0}}).eoi();
       return w.bytes;
     },
     {Kind::Malformed, "JPEG scan references an unknown component", std::nullopt, "jpeg_sos", kGreyHeader}},
    {"scan_table_selector",
     [] {
       JpegWriter w = grey_header();
       w.sos({{1, 4, 0}}).eoi();
       return w.bytes;
     },
     {Kind::Malformed, "invalid JPEG scan Huffman table selector", std::nullopt, "jpeg_sos", kGreyHeader}},
    {"baseline_without_eoi",
     [] {
       JpegWriter w = grey_header();
       // FF C4 does not stand in for an EOI. With a baseline scan a missing EOI is Malformed and
       // reported at the SOS, whereas the progressive case below asks for more data.
       w.sos({{1, 0, 0}}).raw({0x12, 0x34, 0xFF, 0xC4});
       return w.bytes;
     },
     {Kind::Malformed, "JPEG entropy stream has no EOI marker", std::nullopt, "jpeg_sos", kGreyHeader}},
    {"progressive_without_eoi",
     [] {
       JpegWriter w;
       // A progressive file goes back to looking for markers after the scan. That search starts
       // behind the 10-byte SOS segment and the 2 data bytes and lacks one more byte, which gives
       // both numbers of the expected fault.
       w.soi().dqt(0).sof(0xC2, 8, 8, kParserGrey).standard_tables().sos({{1, 0, 0}}, 0, 0).raw({0x12, 0x34});
       return w.bytes;
     },
     {Kind::NeedMore, "JPEG marker stream ended unexpectedly", kGreyHeader + 10 + 2 + 1, "jpeg_marker",
      kGreyHeader + 10 + 2}},
    {"truncated_metadata",
     [] {
       // Length 16 includes its own two bytes, so 14 payload bytes starting at index 6 would end
       // at 20.
       return header_then({0xFF, 0xE1, 0x00, 0x10, 'E', 'x'});
     },
     {Kind::NeedMore, "truncated JPEG metadata marker payload", 20, "jpeg_metadata", 2}},
    {"truncated_app14",
     [] {
       // The arithmetic is that of the metadata case, but this fault comes without a wrapper,
       // while a missing APP14 length is wrapped.
       return header_then({0xFF, 0xEE, 0x00, 0x10, 'A', 'd'});
     },
     {Kind::NeedMore, "truncated JPEG APP14 payload", 20}},
    {"app14_without_length",
     [] {
       return header_then({0xFF, 0xEE, 0x00});
     },
     {Kind::NeedMore, "truncated JPEG 16-bit field", 6, "jpeg_app14", 2}},
    {"truncated_unknown_segment",
     [] {
       // Length 4 covers itself and the two bytes present, so the segment is skipped whole. The
       // same marker search then continues, which is why the offset is still 2, and it needs a
       // ninth byte.
       return header_then({0xFF, 0xC8, 0x00, 0x04, 1, 2});
     },
     {Kind::NeedMore, "JPEG marker stream ended unexpectedly", 9, "jpeg_marker", 2}},
    {"unknown_segment_without_length",
     [] {
       return header_then({0xFF, 0xC8, 0x00});
     },
     {Kind::NeedMore, "truncated JPEG 16-bit field", 6, "jpeg_segment", 2}},
    {"dri_without_value",
     [] {
       // The 16-bit interval occupies indices 6 and 7, and only index 6 is present.
       return header_then({0xFF, 0xDD, 0x00, 0x04, 0x00});
     },
     {Kind::NeedMore, "truncated JPEG 16-bit field", 8, "jpeg_dri", 2}},
};

class JpegParserFaults : public ::testing::TestWithParam<ParserFaultCase> {};

TEST_P(JpegParserFaults, Fails) { expect_fault(parse_jpeg_markers(GetParam().file()), GetParam().fault); }

// The case name becomes part of the test name, so gtest needs it to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JpegParserFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<ParserFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrel::codecs::jpeg
