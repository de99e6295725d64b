/*
 * Builds JPEG files piece by piece for decoder tests and exchanges images with external
 * command-line tools. Huffman tables turn symbols into codes, an entropy writer packs the codes
 * into scan bytes, and a segment writer places those bytes between markers; the baseline builder
 * joins the three, asking a callback for the coefficients of each block. The segment writer does
 * not check marker order or consistency, so damaged files can be built, but a valid file depends
 * on the caller's order of calls. The tool helpers work through files in a scratch directory that
 * lives as long as its object, and report a failed run as an empty result.
 */
#pragma once
// Helpers of the JPEG decoder tests: a small JPEG writer that assembles
// marker segments and Huffman-codes coefficient blocks with the standard
// tables (so tests can build exactly the file they need, including damaged
// and unusual ones), and access to cjpeg/djpeg as black-box tools.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/jpeg/kernels.hpp"

namespace mavrel::codecs::jpeg::testing {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Entropy coding.

struct CodeTable {
  // Both arrays are indexed by symbol, and the code sits in the low `length` bits.
  std::array<std::uint32_t, 256> code{};
  // A length of 0 marks a symbol without a code, which EntropyWriter::symbol relies on.
  std::array<std::uint8_t, 256> length{};
};

// Canonical codes of a DHT table given by counts and symbols.
inline CodeTable code_table(const std::array<std::uint8_t, 16>& counts, std::span<const std::uint8_t> values) {
  CodeTable t;
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (std::size_t len = 1; len <= 16; ++len) {
    // k runs on across the lengths, so `values` must hold at least as many symbols as the counts
    // add up to.
    for (std::size_t i = 0; i < counts[len - 1]; ++i, ++k) {
      t.code[values[k]] = code++;
      t.length[values[k]] = static_cast<std::uint8_t>(len);
    }
    // Moving to the next length appends a zero bit to the next free code. With counts 0, 1, 5 the
    // 2-bit code is 00; the counter then goes from 1 to 2, so the 3-bit codes start at 010.
    code <<= 1;
  }
  return t;
}

inline CodeTable standard_code_table(StandardJpegTable which) {
  const JpegHuffmanSpec table_def = standard_jpeg_huffman_spec(which);
  return code_table(table_def.counts, table_def.values);
}

// Bits most significant first; every 0xFF byte is followed by 0x00.
class EntropyWriter {
 public:
  // Writes the low n bits, so put(5, 3) sends 1, 0, 1 and n = 0 sends nothing. n must not exceed
  // 32, the width of the argument.
  void put(std::uint32_t bits, unsigned n) {
    for (unsigned i = n; i-- > 0;) put_bit((bits >> i) & 1u);
  }
  void symbol(const CodeTable& t, int sym) {
    // A failed ASSERT returns from this function, so the symbol adds no bits, yet the caller goes
    // on with the test already marked as failed.
    ASSERT_NE(t.length[static_cast<std::size_t>(sym)], 0) << "symbol " << sym << " has no code";
    put(t.code[static_cast<std::size_t>(sym)], t.length[static_cast<std::size_t>(sym)]);
  }
  // The magnitude bits of a value of category `size` (T.81 F.1.2.1).
  void magnitude(int value, int size) {
    // Category 0 means the value is zero, which the symbol alone has already said.
    if (size == 0) return;
    // Negative values are stored offset so that their top bit is 0. In category 2, 3 is sent as
    // 11, -2 as -2 + 4 - 1 = 1, or 01, and -3 as 00.
    const int bits = value >= 0 ? value : value + (1 << size) - 1;
    put(static_cast<std::uint32_t>(bits), static_cast<unsigned>(size));
  }
  // Pads the last byte with 1-bits and returns the bytes so far.
  Bytes finish() {
    while (nbits_ != 0) put_bit(1);
    Bytes out = std::move(bytes_);
    // The clear gives the moved-from vector a known empty state. With the bit count at zero after
    // padding, the same writer can go on with the next restart interval.
    bytes_.clear();
    return out;
  }

 private:
  void put_bit(unsigned bit) {
    acc_ = static_cast<std::uint8_t>((acc_ << 1) | bit);
    if (++nbits_ == 8) {
      bytes_.push_back(acc_);
      // The stuffed zero keeps a decoder from taking a data byte of 0xFF for the start of a
      // marker.
      if (acc_ == 0xFF) bytes_.push_back(0x00);
      acc_ = 0;
      nbits_ = 0;
    }
  }
  Bytes bytes_;
  // Holds the pending bits at its low end; between calls nbits_ is 0 to 7.
  std::uint8_t acc_ = 0;
  unsigned nbits_ = 0;
};

// Counts the bits of the absolute value: 0 gives 0, 1 gives 1, -5 gives 3 and 8 gives 4.
inline int magnitude_category(int v) {
  int a = v < 0 ? -v : v;
  int s = 0;
  while (a != 0) {
    a >>= 1;
    ++s;
  }
  return s;
}

// Baseline coding of one block given in zig-zag order (quantised values).
inline void encode_block(EntropyWriter& w, const CodeTable& dc, const CodeTable& ac, int& predictor,
                         const std::array<int, 64>& zz) {
  // DC is sent as the difference from the component's previous block. The predictor is the
  // caller's variable, which must start at zero and be reset at each restart.
  const int diff = zz[0] - predictor;
  predictor = zz[0];
  const int s = magnitude_category(diff);
  w.symbol(dc, s);
  w.magnitude(diff, s);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    if (zz[static_cast<std::size_t>(k)] == 0) {
      ++run;
      continue;
    }
    // A symbol has four bits for the run, so longer runs first send 0xF0 for sixteen zeros. Twenty
    // zeros before a 3 become 0xF0, then 0x42 (run 4, size 2) and the bits 11. This happens when a
    // nonzero value is found, so trailing zeros never produce 0xF0.
    while (run > 15) {
      w.symbol(ac, 0xF0);
      run -= 16;
    }
    const int v = zz[static_cast<std::size_t>(k)];
    const int size = magnitude_category(v);
    w.symbol(ac, (run << 4) | size);
    w.magnitude(v, size);
    run = 0;
  }
  // The end-of-block symbol stands for the trailing zeros. If coefficient 63 is nonzero the block
  // is already full, and sending the symbol would be read as part of the next block.
  if (run > 0) w.symbol(ac, 0x00);
}

// ---------------------------------------------------------------------------
// Marker segments.

struct FrameComponent {
  std::uint8_t id;
  // h and v are the sampling factors; sof packs them into one byte, so both must fit in four bits.
  std::uint8_t h;
  std::uint8_t v;
  // Number of the quantisation table, matching the id given to dqt.
  std::uint8_t tq;
};

// Ties a scan component to its frame component by id and names its DC table (td) and AC table
// (ta), which sos packs into one byte.
struct ScanSelector {
  std::uint8_t id;
  std::uint8_t td;
  std::uint8_t ta;
};

// Each method appends to the same byte vector and returns the writer for chaining. Nothing is
// remembered between calls, so repeated, missing or misplaced segments come out just as they were
// asked for.
class JpegWriter {
 public:
  JpegWriter& soi() { return raw({0xFF, 0xD8}); }
  JpegWriter& eoi() { return raw({0xFF, 0xD9}); }
  // Restart numbers cycle through eight values, so rst(9) writes the same marker as rst(1).
  JpegWriter& rst(int n) { return raw({0xFF, static_cast<std::uint8_t>(0xD0 + (n & 7))}); }
  JpegWriter& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // A segment with its length field computed from the payload.
  JpegWriter& segment(std::uint8_t marker, const Bytes& payload) {
    // The length field counts its own two bytes but not the marker: a 2-byte DRI payload gives 4.
    // It has 16 bits, so a payload may be at most 65533 bytes.
    const std::size_t len = payload.size() + 2;
    raw({0xFF, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)});
    return raw(payload);
  }
  // One 8-bit DQT table with every entry `q`, or the entries given.
  JpegWriter& dqt(std::uint8_t id, std::uint16_t q = 1) {
    std::array<std::uint16_t, 64> v;
    v.fill(q);
    return dqt_values(id, v);
  }
  // The high nibble of the first byte selects the entry width. In 8-bit form just the low byte of
  // an entry is written, so values above 255 need sixteen_bit. Entries go out in the order given,
  // which a decoder takes as zig-zag.
  JpegWriter& dqt_values(std::uint8_t id, const std::array<std::uint16_t, 64>& values, bool sixteen_bit = false) {
    Bytes p{static_cast<std::uint8_t>((sixteen_bit ? 0x10 : 0x00) | id)};
    for (std::uint16_t v : values) {
      if (sixteen_bit) p.push_back(static_cast<std::uint8_t>(v >> 8));
      p.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return segment(0xDB, p);
  }
  // The marker selects the coding process, such as 0xC0 for baseline and 0xC2 for progressive. The
  // arguments give width first, but the segment stores height first.
  JpegWriter& sof(std::uint8_t marker, std::uint16_t width, std::uint16_t height,
                  const std::vector<FrameComponent>& comps, std::uint8_t precision = 8) {
    Bytes p{precision,
            static_cast<std::uint8_t>(height >> 8),
            static_cast<std::uint8_t>(height & 0xFF),
            static_cast<std::uint8_t>(width >> 8),
            static_cast<std::uint8_t>(width & 0xFF),
            static_cast<std::uint8_t>(comps.size())};
    for (const auto& c : comps) {
      p.push_back(c.id);
      p.push_back(static_cast<std::uint8_t>((c.h << 4) | c.v));
      p.push_back(c.tq);
    }
    return segment(marker, p);
  }
  // The high nibble of tc_th is the class, 0 for DC and 1 for AC, and the low nibble is the table
  // number, so 0x11 is AC table 1. The counts should add up to the number of values, since a
  // decoder finds the end of the table from them.
  JpegWriter& dht(std::uint8_t tc_th, const std::array<std::uint8_t, 16>& counts,
                  std::span<const std::uint8_t> values) {
    Bytes p{tc_th};
    p.insert(p.end(), counts.begin(), counts.end());
    p.insert(p.end(), values.begin(), values.end());
    return segment(0xC4, p);
  }
  JpegWriter& dht_standard(std::uint8_t tc_th, StandardJpegTable which) {
    const JpegHuffmanSpec table_def = standard_jpeg_huffman_spec(which);
    return dht(tc_th, table_def.counts, table_def.values);
  }
  // DC and AC tables 0 (luminance) and 1 (chrominance).
  JpegWriter& standard_tables() {
    dht_standard(0x00, StandardJpegTable::LuminanceDc);
    dht_standard(0x10, StandardJpegTable::LuminanceAc);
    dht_standard(0x01, StandardJpegTable::ChrominanceDc);
    return dht_standard(0x11, StandardJpegTable::ChrominanceAc);
  }
  JpegWriter& dri(std::uint16_t interval) {
    return segment(0xDD, {static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval & 0xFF)});
  }
  JpegWriter& app14(std::uint8_t transform) {
    // The last byte is what a decoder uses to choose the colour conversion: 0 for none, 1 for
    // YCbCr, 2 for YCCK.
    return segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform});
  }
  // The defaults describe a baseline scan, the whole band 0 to 63 at full precision. Progressive
  // scans set ss and se to their band, al to the bit position they send down to, and ah to the
  // position reached by the scan before, or 0 for a first scan.
  JpegWriter& sos(const std::vector<ScanSelector>& comps, std::uint8_t ss = 0, std::uint8_t se = 63,
                  std::uint8_t ah = 0, std::uint8_t al = 0) {
    Bytes p{static_cast<std::uint8_t>(comps.size())};
    for (const auto& c : comps) {
      p.push_back(c.id);
      p.push_back(static_cast<std::uint8_t>((c.td << 4) | c.ta));
    }
    p.push_back(ss);
    p.push_back(se);
    p.push_back(static_cast<std::uint8_t>((ah << 4) | al));
    return segment(0xDA, p);
  }

  Bytes bytes;
};

// Block coefficients (zig-zag, quantised) of component c at block (row, col).
using BlockSource = std::function<std::array<int, 64>(std::size_t c, std::size_t row, std::size_t col)>;

// Only the DC term is set, so the block decodes to one flat value.
inline std::array<int, 64> dc_block(int dc) {
  std::array<int, 64> b{};
  b[0] = dc;
  return b;
}

// The DC coefficient that makes a block of quantiser 1 come out flat at
// `sample`.
inline int dc_for_sample(int sample) { return 8 * (sample - 128); }

// Entropy-coded data of an interleaved baseline scan over whole MCUs, with
// components 0 using tables 0 and the others tables 1. With a restart
// interval, restart markers follow every `interval` MCUs when `markers` is set
// (predictors are reset either way, as an encoder would).
inline Bytes encode_interleaved_scan(std::uint16_t width, std::uint16_t height,
                                     const std::vector<FrameComponent>& comps, const BlockSource& blocks,
                                     std::uint32_t interval = 0, bool markers = true) {
  std::uint8_t max_h = 1, max_v = 1;
  for (const auto& c : comps) {
    max_h = std::max(max_h, c.h);
    max_v = std::max(max_v, c.v);
  }
  // Rounds up to whole MCUs: a width of 24 with max_h 2 gives (24 + 16 - 1) / 16 = 2, covering 32
  // pixels.
  const std::size_t mcux = (width + 8u * max_h - 1) / (8u * max_h);
  const std::size_t mcuy = (height + 8u * max_v - 1) / (8u * max_v);
  const CodeTable dc0 = standard_code_table(StandardJpegTable::LuminanceDc);
  const CodeTable ac0 = standard_code_table(StandardJpegTable::LuminanceAc);
  const CodeTable dc1 = standard_code_table(StandardJpegTable::ChrominanceDc);
  const CodeTable ac1 = standard_code_table(StandardJpegTable::ChrominanceAc);
  EntropyWriter w;
  Bytes out;
  // Prediction is kept per component, not per table: the second and third components share tables
  // 1 but must not share a predictor.
  std::vector<int> preds(comps.size(), 0);
  int restart = 0;
  for (std::size_t m = 0; m < mcux * mcuy; ++m) {
    // Runs before an MCU that starts a new interval, so no marker comes before the first MCU or
    // after the last. An interval of 0 turns restarts off.
    if (interval != 0 && m != 0 && m % interval == 0) {
      // The padding ends the interval on a byte boundary, where a marker has to stand.
      Bytes part = w.finish();
      out.insert(out.end(), part.begin(), part.end());
      if (markers) {
        // The marker goes straight to the output; sent through the entropy writer, its 0xFF would
        // be stuffed and read as data.
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(0xD0 + (restart++ & 7)));
      }
      std::fill(preds.begin(), preds.end(), 0);
    }
    const std::size_t row = m / mcux, col = m % mcux;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      for (std::size_t i = 0; i < comps[c].v; ++i) {
        for (std::size_t j = 0; j < comps[c].h; ++j) {
          // Block positions count over the component's own grid, so with h = v = 2 the second MCU
          // asks for columns 2 and 3 of rows 0 and 1. As MCUs are whole, the callback is also
          // asked for blocks beyond the image edge and must answer them.
          encode_block(w, c == 0 ? dc0 : dc1, c == 0 ? ac0 : ac1, preds[c],
                       blocks(c, row * comps[c].v + i, col * comps[c].h + j));
        }
      }
    }
  }
  Bytes part = w.finish();
  out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct BaselineOptions {
  std::uint32_t restart_interval = 0;
  // When false, the DRI segment still announces the interval and the predictors still reset, but
  // the markers are left out.
  bool restart_markers = true;
  std::optional<std::uint8_t> adobe_transform;
};

// A complete baseline file: quantiser 1 everywhere, standard tables.
inline Bytes make_baseline_jpeg(std::uint16_t width, std::uint16_t height, const std::vector<FrameComponent>& comps,
                                const BlockSource& blocks, const BaselineOptions& options = {}) {
  JpegWriter jw;
  jw.soi();
  if (options.adobe_transform) jw.app14(*options.adobe_transform);
  // With a quantiser of 1 the given coefficients are also the dequantised ones. Only tables 0 and
  // 1 are defined here, so a component's tq must be one of them.
  jw.dqt(0).dqt(1);
  jw.sof(0xC0, width, height, comps);
  jw.standard_tables();
  if (options.restart_interval != 0) jw.dri(static_cast<std::uint16_t>(options.restart_interval));
  std::vector<ScanSelector> sel;
  for (std::size_t c = 0; c < comps.size(); ++c) {
    // This choice must match encode_interleaved_scan, which codes the first component with tables
    // 0 and the others with tables 1; changing one side alone makes the scan undecodable.
    sel.push_back({comps[c].id, static_cast<std::uint8_t>(c == 0 ? 0 : 1), static_cast<std::uint8_t>(c == 0 ? 0 : 1)});
  }
  jw.sos(sel);
  jw.raw(encode_interleaved_scan(width, height, comps, blocks, options.restart_interval, options.restart_markers));
  jw.eoi();
  return jw.bytes;
}

// A progressive file that uses every scan kind: DC first and refinement, AC
// first (with end-of-band runs) and refinement, under a restart interval.
inline Bytes hand_made_progressive_jpeg() {
  // Luma is sampled 2 x 2, so an MCU covers 16 x 16 pixels and holds four luma and two chroma
  // blocks; the 24 x 16 image needs two MCUs.
  const std::vector<FrameComponent> ycc = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  const CodeTable dc0 = standard_code_table(StandardJpegTable::LuminanceDc);
  const CodeTable dc1 = standard_code_table(StandardJpegTable::ChrominanceDc);
  const CodeTable ac0 = standard_code_table(StandardJpegTable::LuminanceAc);
  JpegWriter w;
  w.soi().dqt(0, 2).dqt(1, 3).sof(0xC2, 24, 16, ycc).standard_tables().dri(1);
  EntropyWriter dc;
  Bytes data;
  for (int mcu = 0; mcu < 2; ++mcu) {
    // The interval is one MCU, so the predictors start again from zero in each.
    int pred[3] = {0, 0, 0};
    for (int b = 0; b < 6; ++b) {
      const int c = b < 4 ? 0 : b - 3;
      // Gives values from -25 to 24; block 1 of the first MCU gets 37 - 25 = 12. The scan is sent
      // with al = 1, so this 12 stands for a coefficient of 24 before the refinement bit.
      const int v = (b * 37 + mcu * 11) % 50 - 25;
      dc.symbol(c == 0 ? dc0 : dc1, magnitude_category(v - pred[c]));
      dc.magnitude(v - pred[c], magnitude_category(v - pred[c]));
      pred[c] = v;
    }
    const Bytes part = dc.finish();
    data.insert(data.end(), part.begin(), part.end());
    if (mcu == 0) data.insert(data.end(), {0xFF, 0xD0});
  }
  w.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}, 0, 0, 0, 1).raw(data);
  // Switches restarts off for the scans that follow; their data has no markers, which a decoder
  // would otherwise expect after each block.
  w.dri(0);
  EntropyWriter ac;
  // A scan of one component covers just the blocks the image needs: luma is 3 x 2 blocks here, not
  // the eight that the two MCUs hold.
  for (int block = 0; block < 6; ++block) {
    // Skips coefficient 1 and puts -2 at coefficient 2; the next symbol puts 1 at coefficient 3.
    // With al = 1 they stand for -4 and 2, and 0x00 ends the band.
    ac.symbol(ac0, 0x12);
    ac.magnitude(-2, 2);
    ac.symbol(ac0, 0x01);
    ac.magnitude(1, 1);
    ac.symbol(ac0, 0x00);
  }
  w.sos({{1, 0, 0}}, 1, 20, 0, 1).raw(ac.finish());
  EntropyWriter refine_dc;
  // DC refinement sends one plain bit per block without Huffman codes, for the twelve blocks of
  // both MCUs.
  for (int b = 0; b < 12; ++b) refine_dc.put(static_cast<std::uint32_t>(b & 1), 1);
  w.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}, 0, 0, 1, 0).raw(refine_dc.finish());
  EntropyWriter refine_ac;
  for (int block = 0; block < 6; ++block) {
    refine_ac.symbol(ac0, 0x21);  // a new coefficient after two zeros
    refine_ac.put(1, 1);          // its sign
    refine_ac.put(0x15, 6);       // correction bits of the coefficients passed
    refine_ac.symbol(ac0, 0x00);
    refine_ac.put(0x2A, 6);
  }
  // ah = 1 repeats the al of the first scan over this band, and al = 0 brings the coefficients to
  // full precision.
  w.sos({{1, 0, 0}}, 1, 20, 1, 0).raw(refine_ac.finish());
  EntropyWriter chroma_ac;
  // The second component is 12 x 8 samples, hence two blocks, both left empty. They are coded with
  // ac0, so the scan header names AC table 0 although this is a chroma component.
  for (int i = 0; i < 2; ++i) chroma_ac.symbol(ac0, 0x00);
  w.sos({{2, 0, 0}}, 1, 63).raw(chroma_ac.finish());
  w.eoi();
  return w.bytes;
}

// ---------------------------------------------------------------------------
// Black-box tools and files.

inline bool have_tool(const char* name) {
  // `command -v` looks the program up without starting it. The name goes into the shell line as it
  // is, so pass a bare program name.
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body itself.
#define MAVREL_REQUIRE_JPEG_TOOLS()                                          \
  do {                                                                       \
    if (!::mavrel::codecs::jpeg::testing::have_tool("cjpeg") ||              \
        !::mavrel::codecs::jpeg::testing::have_tool("djpeg")) {              \
      GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) are not installed"; \
    }                                                                        \
  } while (0)

// Owns a fresh directory and deletes it with its contents at the end of its life, so results must
// be read back before then.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mavrel-jpeg-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so the path is taken from the
    // pattern afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// True only for a zero exit status; error output is discarded.
inline bool run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

struct Pnm {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  Bytes pixels;
};

// One channel gives a grey P5 file and any other count an RGB P6 one, so `pixels` must hold width
// * height * 1 or 3 bytes to match the header.
inline Bytes encode_pnm(std::uint32_t width, std::uint32_t height, int channels, const Bytes& pixels) {
  const std::string header = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
                             std::to_string(height) + "\n255\n";
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

inline std::optional<Pnm> decode_pnm(const Bytes& data) {
  std::size_t pos = 0;
  // Leaves pos on the whitespace that ended the token. After the maximum value just that one byte
  // may be skipped, because a first pixel can itself have the value of a whitespace character.
  auto token = [&]() -> std::string {
    while (pos < data.size() && std::isspace(data[pos])) ++pos;
    std::string t;
    while (pos < data.size() && !std::isspace(data[pos])) t.push_back(static_cast<char>(data[pos++]));
    return t;
  };
  Pnm p;
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return std::nullopt;
  p.channels = magic == "P5" ? 1 : 3;
  p.width = static_cast<std::uint32_t>(std::stoul(token()));
  p.height = static_cast<std::uint32_t>(std::stoul(token()));
  if (token() != "255") return std::nullopt;
  ++pos;  // the single whitespace byte after the maximum value
  const std::size_t n = std::size_t{p.width} * p.height * static_cast<std::size_t>(p.channels);
  // A file shorter than its header promises is refused, while bytes after the pixels are ignored.
  if (data.size() < pos + n) return std::nullopt;
  p.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
  return p;
}

// A test image with smooth gradients, hard edges and noise, so that blocks
// carry DC-only, sparse and dense coefficients.
inline Bytes test_pixels(std::uint32_t width, std::uint32_t height, int channels, std::uint32_t seed = 1) {
  Bytes px(std::size_t{width} * height * static_cast<std::size_t>(channels));
  // The unsigned arithmetic wraps modulo 2^32, so a given seed yields the same image everywhere.
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      // Takes six high bits of the state, giving -32 to 31. It is drawn once per pixel, so the
      // channels share the noise.
      const int noise = static_cast<int>((state >> 24) & 0x3F) - 32;
      const bool edge = ((x / 13) + (y / 11)) % 3 == 0;
      for (int c = 0; c < channels; ++c) {
        // The slopes differ per channel, 3x + 5y for the first and 5x + 3y for the third. The wrap
        // at 256 adds sharp jumps to the gradients.
        int v = static_cast<int>((x * (3 + c) + y * (5 - c)) & 255);
        if (edge) v = 255 - v;
        if ((x + y + static_cast<std::uint32_t>(c)) % 7 < 3) v += noise;
        // Noise can carry v to between -32 and 286, so it is clamped; a bare cast would wrap dark
        // samples to bright ones.
        px[(std::size_t{y} * width + x) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return px;
}

// Runs cjpeg on a generated image; empty on failure.
inline Bytes cjpeg(const TempDir& dir, std::uint32_t width, std::uint32_t height, int channels,
                   const std::string& options, std::uint32_t seed = 1) {
  const std::string in = dir.file("in.pnm");
  const std::string out = dir.file("out.jpg");
  write_file(in, encode_pnm(width, height, channels, test_pixels(width, height, channels, seed)));
  // The file names are fixed, so a second call in the same directory overwrites the first.
  // Returning here on failure keeps an output left by an earlier call from being taken for this
  // one.
  if (!run("cjpeg " + options + " -outfile " + out + " " + in)) return {};
  return read_file(out);
}

// djpeg's decode of a file (accurate integer DCT, default upsampling).
inline std::optional<Pnm> djpeg(const TempDir& dir, const Bytes& jpeg) {
  // These names differ from the ones cjpeg uses, so both helpers can share one directory.
  const std::string in = dir.file("dj.jpg");
  const std::string out = dir.file("dj.pnm");
  write_file(in, jpeg);
  if (!run("djpeg -dct int -pnm -outfile " + out + " " + in)) return std::nullopt;
  return decode_pnm(read_file(out));
}

}  // namespace mavrel::codecs::jpeg::testing
