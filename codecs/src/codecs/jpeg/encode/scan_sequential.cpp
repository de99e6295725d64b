// The sequential Huffman scan coder: every layout, sampling and restart
// interval, coded straight into the scan's bit writer.
#include "codecs/jpeg/encode/bit_writer.hpp"
#include "codecs/jpeg/encode/block_coder.hpp"
#include "codecs/jpeg/encode/scan.hpp"
#include "codecs/jpeg/encode/scan_internal.hpp"

namespace mavrel::codecs::jpeg {

namespace {

// The combined table of an AC table that is one of the standard ones.
const FastAcTable* fast_table_for(const HuffmanCodeTable* ac) {
  const StandardCodeTables& s = standard_code_tables();
  // Identity decides, not equal content: any table other than the two shared standard objects
  // yields nullptr, and so does a null pointer.
  if (ac == &s.ac_luminance) return &s.fast_ac_luminance;
  if (ac == &s.ac_chrominance) return &s.fast_ac_chrominance;
  return nullptr;
}

}  // namespace

void encode_sequential_scan(support::FileBytes& out, std::span<const JpegComponentBlocks> components,
                            std::uint8_t hmax, std::uint8_t vmax, const CodeTablePair& dc_tables,
                            const CodeTablePair& ac_tables, std::uint16_t restart_interval) {
  // Must run before anything is indexed: it guarantees that components[0] exists, that four
  // predictors are enough and that table numbers stay within the two-entry arrays.
  scan_internal::check_records(components, hmax, vmax);
  const scan_internal::McuGrid grid = scan_internal::mcu_grid(components[0], hmax, vmax);
  const FastAcTable* fast[2] = {fast_table_for(ac_tables[0]), fast_table_for(ac_tables[1])};
  JpegBitWriter writer(out);
  std::int32_t predictors[4] = {0, 0, 0, 0};
  std::uint32_t countdown = restart_interval;
  unsigned marker = 0;
  for (std::uint64_t row = 0; row < grid.rows; ++row) {
    for (std::uint64_t column = 0; column < grid.columns; ++column) {
      // Tested before an MCU rather than after one, so no marker follows the last MCU. With an
      // interval of 4 and 8 MCUs, one marker is written, ahead of the fifth.
      if (restart_interval != 0 && countdown == 0) {
        // The pending bits must be completed to a whole byte first, because a marker starts on a
        // byte boundary.
        writer.flush_to_byte();
        writer.append_marker(static_cast<std::uint8_t>(0xD0 + marker));
        // Marker codes cycle from 0xD0 to 0xD7, so the ninth marker is 0xD0 again.
        marker = (marker + 1) & 7;
        // A decoder zeroes its DC predictions at each restart marker, so the next differences must
        // start from 0 too.
        for (auto& p : predictors) p = 0;
        countdown = restart_interval;
      }
      scan_internal::for_each_mcu_block(components, row, column, [&](std::size_t c, const CoefficientBlock* block) {
        const JpegComponentBlocks& comp = components[c];
        const HuffmanCodeTable& dc = *dc_tables[comp.dc_table];
        const HuffmanCodeTable& ac = *ac_tables[comp.ac_table];
        // Positions past the component's grid still need codes to complete the MCU. The predictor
        // is left alone, so the next real block is coded against the last real one.
        if (block == nullptr) {
          block_coding::put_dummy_block(writer, dc, ac);
          return;
        }
        block_coding::encode_block(writer, block->data(), predictors[c], dc, ac, fast[comp.ac_table]);
      });
      if (countdown > 0) --countdown;
    }
  }
  writer.flush_to_byte();
}

}  // namespace mavrel::codecs::jpeg
