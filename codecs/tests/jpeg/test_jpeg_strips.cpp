// Strip decoding of baseline JPEG: the same bytes as whole planes for every
// sampling layout, restart layout and cut of the data, the same bytes and
// faults whether the stages after entropy decoding run on the calling thread
// or on the pool, and a short file claiming a large frame costs its raster
// alone.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <variant>

#include "codecs/jpeg/decode/decode.hpp"
#include "jpeg/jpeg_test_support.hpp"
#include "support/buffers.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;

// Blocks with a DC level and a few AC coefficients that vary from block to
// block (some DC-only), so that rows differ inside every block and across
// block and MCU borders.
BlockSource textured() {
  return [](std::size_t c, std::size_t row, std::size_t col) {
    std::array<int, 64> b{};
    const std::size_t k = c * 131 + row * 17 + col * 7;
    b[0] = static_cast<int>(k % 23) * 40 - 400;
    if (k % 5 != 0) {
      b[1] = static_cast<int>(k % 9) * 12 - 48;
      b[2] = static_cast<int>(k % 7) * 10 - 30;
      b[9] = static_cast<int>(k % 4) * 8 - 12;
    }
    return b;
  };
}

DecodedImage decode_with(const Bytes& file, JpegPlaneMode mode) {
  auto parsed = parse_jpeg_markers(file);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return {};
  auto image = decode_baseline_jpeg(*parsed, file, nullptr, mode);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().debug());
  if (!image) return {};
  return std::move(*image);
}

struct Layout {
  const char* name;
  std::vector<FrameComponent> comps;
  std::optional<std::uint8_t> adobe;
};

const Layout kLayouts[] = {
    {"grey", {{1, 1, 1, 0}}, std::nullopt},
    {"grey 2x2", {{1, 2, 2, 0}}, std::nullopt},
    {"4:4:4", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"4:2:2", {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"4:2:0", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"4:4:0", {{1, 1, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"3x1", {{1, 3, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"RGB", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::uint8_t{0}},
    {"CMYK", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 1}}, std::nullopt},
    {"CMYK 2x2", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 1}}, std::uint8_t{0}},
    {"YCCK 2x2", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 1}}, std::uint8_t{2}},
};

TEST(JpegStrips, SameBytesAsWholePlanes) {
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{37, 29}, {70, 45}, {16, 16}, {9, 71}};
  for (const Layout& layout : kLayouts) {
    for (const auto& [w, h] : sizes) {
      for (const std::uint32_t interval : {0u, 2u}) {
        for (const bool markers : {true, false}) {
          if (interval == 0 && !markers) continue;
          BaselineOptions options;
          options.restart_interval = interval;
          options.restart_markers = markers;
          options.adobe_transform = layout.adobe;
          const Bytes file = make_baseline_jpeg(w, h, layout.comps, textured(), options);
          const std::string what = std::string(layout.name) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                   " interval " + std::to_string(interval) + (markers ? "" : " without markers");
          const DecodedImage whole = decode_with(file, JpegPlaneMode::Whole);
          EXPECT_EQ(decode_with(file, JpegPlaneMode::Strips), whole) << what;

          // The data cut short: the rest of the frame keeps the fill.
          auto parsed = parse_jpeg_markers(file);
          ASSERT_TRUE(parsed.has_value());
          for (const std::size_t keep : {std::size_t{3}, (parsed->end - parsed->entropy_start) / 2}) {
            Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(parsed->entropy_start + keep));
            cut.push_back(0xFF);
            cut.push_back(0xD9);
            EXPECT_EQ(decode_with(cut, JpegPlaneMode::Strips), decode_with(cut, JpegPlaneMode::Whole))
                << what << " cut to " << keep;
          }
        }
      }
    }
  }
}

// The frame size patched to width x height (SOF0 holds the height, then the
// width, five bytes after its marker).
Bytes claiming(Bytes file, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 0; i + 9 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = static_cast<std::uint8_t>(height >> 8);
      file[i + 6] = static_cast<std::uint8_t>(height);
      file[i + 7] = static_cast<std::uint8_t>(width >> 8);
      file[i + 8] = static_cast<std::uint8_t>(width);
      return file;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return file;
}

// A file of a few hundred bytes claiming 2048 x 2048: the decoder writes the
// decoded rows, then fills the rest with the rows the fill decodes to, and
// allocates nothing of image size but the raster itself.
TEST(JpegStrips, ShortDataForALargeFrameCostsItsRaster) {
  for (const Layout& layout : {kLayouts[0], kLayouts[4], kLayouts[8]}) {
    const Bytes file = claiming(make_baseline_jpeg(32, 16, layout.comps, textured()), 2048, 2048);
    ASSERT_LT(file.size(), 2000u);
    const auto before = support::buffer_counters();
    const DecodedImage strips = decode_with(file, JpegPlaneMode::Strips);
    const auto after = support::buffer_counters();
    const std::size_t channels = layout.comps.size() == 3 ? 3 : layout.comps.size();
    ASSERT_EQ(strips.pixels.size(), std::size_t{2048} * 2048 * channels) << layout.name;
    EXPECT_EQ(after.large_allocations - before.large_allocations, 1u) << layout.name;
    EXPECT_EQ(after.large_bytes - before.large_bytes, strips.pixels.size()) << layout.name;
    EXPECT_EQ(strips, decode_with(file, JpegPlaneMode::Whole)) << layout.name;
  }
}


// What a decode gives: the image, or the fault's description.
using Outcome = std::variant<DecodedImage, std::string>;

Outcome outcome_of(const Bytes& file, JpegPlaneMode mode, LimitsController* controller = nullptr) {
  auto parsed = parse_jpeg_markers(file);
  if (!parsed) return "parse: " + parsed.error().debug();
  auto image = decode_baseline_jpeg(*parsed, file, controller, mode);
  if (!image) return image.error().debug();
  return std::move(*image);
}

std::string describe(const Outcome& o) {
  if (const auto* fault = std::get_if<std::string>(&o)) return "fault " + *fault;
  const auto& image = std::get<DecodedImage>(o);
  return "image " + std::to_string(image.width) + "x" + std::to_string(image.height);
}

// Every strip road against the serial strips (and whole planes): the same
// image, or the same fault.
void expect_same_on_every_road(const Bytes& file, const std::string& what) {
  const Outcome serial = outcome_of(file, JpegPlaneMode::StripsSerial);
  for (const JpegPlaneMode mode : {JpegPlaneMode::StripsPooled, JpegPlaneMode::Strips, JpegPlaneMode::Whole}) {
    const Outcome other = outcome_of(file, mode);
    EXPECT_TRUE(other == serial) << what << ", mode " << static_cast<int>(mode) << ": " << describe(other)
                                 << " against the serial " << describe(serial);
  }
}

// Groups of unit rows on the pool give the serial strips' bytes: every
// layout, heights of many groups with a short last one, widths of a partial
// MCU, restart intervals that end inside MCU rows (with and without
// markers), data cut short (with and without EOI) and damaged data (a fault,
// or whatever image it decodes to, at the same point). The large frames take
// the pool by themselves (Strips) when there is more than one worker.
TEST(JpegStripsPooled, SameBytesAndFaultsAsTheSerialStrips) {
  struct Size {
    std::uint16_t w, h;
    bool all_layouts;
  };
  const Size sizes[] = {{61, 203, true}, {200, 67, true}, {9, 140, true}, {16, 16, true}, {611, 459, false}};
  const std::size_t large_layouts[] = {0, 2, 4, 9};  // grey, 4:4:4, 4:2:0, CMYK 2x2
  for (const Size& size : sizes) {
    ASSERT_EQ(size.all_layouts, std::uint64_t{size.w} * size.h < support::PARALLEL_MIN_PIXELS);
    for (std::size_t l = 0; l < std::size(kLayouts); ++l) {
      if (!size.all_layouts && std::find(std::begin(large_layouts), std::end(large_layouts), l) == std::end(large_layouts)) {
        continue;
      }
      const Layout& layout = kLayouts[l];
      for (const auto& [interval, markers] : {std::pair{0u, true}, std::pair{3u, true}, std::pair{7u, false}}) {
        BaselineOptions options;
        options.restart_interval = interval;
        options.restart_markers = markers;
        options.adobe_transform = layout.adobe;
        const Bytes file = make_baseline_jpeg(size.w, size.h, layout.comps, textured(), options);
        const std::string what = std::string(layout.name) + " " + std::to_string(size.w) + "x" +
                                 std::to_string(size.h) + " interval " + std::to_string(interval) +
                                 (markers ? "" : " without markers");
        expect_same_on_every_road(file, what);
        ASSERT_TRUE(std::holds_alternative<DecodedImage>(outcome_of(file, JpegPlaneMode::StripsPooled))) << what;

        auto parsed = parse_jpeg_markers(file);
        ASSERT_TRUE(parsed.has_value());
        const std::size_t data = parsed->end - parsed->entropy_start;
        for (const std::size_t keep : {std::size_t{3}, data / 3, data * 2 / 3}) {
          Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(parsed->entropy_start + keep));
          expect_same_on_every_road(cut, what + " cut to " + std::to_string(keep) + " without EOI");
          cut.push_back(0xFF);
          cut.push_back(0xD9);
          expect_same_on_every_road(cut, what + " cut to " + std::to_string(keep));
        }
        for (const std::size_t at : {data / 5, data / 2, data - 2}) {
          for (const std::uint8_t value : {std::uint8_t{0xFE}, std::uint8_t{0x00}, std::uint8_t{0x5A}}) {
            Bytes damaged = file;
            damaged[parsed->entropy_start + at] = value;
            expect_same_on_every_road(damaged, what + " damaged at " + std::to_string(at) + " with " +
                                                   std::to_string(value));
          }
        }
      }
    }
  }
}

// A controller sees the same checkpoints on either road, and a cancel or an
// exhausted budget at any of them ends both with the same fault; a fault in
// the data met while earlier groups are still on the pool is the serial
// road's fault.
TEST(JpegStripsPooled, SameCheckpointsCancelsAndFaults) {
  BaselineOptions options;
  options.restart_interval = 40;
  const Bytes file = make_baseline_jpeg(611, 459, kLayouts[4].comps, textured(), options);
  std::uint64_t polls = 0;
  for (const JpegPlaneMode mode : {JpegPlaneMode::StripsSerial, JpegPlaneMode::StripsPooled}) {
    LimitsController counted = *LimitsController::create(std::numeric_limits<std::uint64_t>::max(),
                                                         LimitResource::DecodeWorkUnits);
    ASSERT_TRUE(std::holds_alternative<DecodedImage>(outcome_of(file, mode, &counted)));
    if (mode == JpegPlaneMode::StripsSerial) polls = counted.counter();
    EXPECT_EQ(counted.counter(), polls) << static_cast<int>(mode);
  }
  ASSERT_GT(polls, 20u);
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, polls / 2, polls - 1, polls}) {
    std::uint64_t seen[2] = {0, 0};
    Outcome ends[2];
    int i = 0;
    for (const JpegPlaneMode mode : {JpegPlaneMode::StripsSerial, JpegPlaneMode::StripsPooled}) {
      LimitsController stop = *LimitsController::create(std::numeric_limits<std::uint64_t>::max(),
                                                        LimitResource::DecodeWorkUnits);
      stop.set_progress([n](std::uint64_t count) { return count == n; });
      ends[i] = outcome_of(file, mode, &stop);
      seen[i] = stop.counter();
      ++i;
    }
    EXPECT_TRUE(std::holds_alternative<std::string>(ends[0])) << "cancel at " << n;
    EXPECT_TRUE(ends[0] == ends[1]) << "cancel at " << n << ": " << describe(ends[1]);
    EXPECT_EQ(seen[0], seen[1]) << "cancel at " << n;

    LimitsController budget_serial = *LimitsController::create(n - 1, LimitResource::DecodeWorkUnits);
    LimitsController budget_pooled = *LimitsController::create(n - 1, LimitResource::DecodeWorkUnits);
    const Outcome serial = outcome_of(file, JpegPlaneMode::StripsSerial, &budget_serial);
    EXPECT_TRUE(std::holds_alternative<std::string>(serial)) << "budget " << n - 1;
    EXPECT_TRUE(outcome_of(file, JpegPlaneMode::StripsPooled, &budget_pooled) == serial) << "budget " << n - 1;
  }
  // A fault deep in the data, met while the groups before it are still on
  // the pool: the luminance DC table's category 11 (never needed by the
  // texture) stands for category 16, and one block's DC difference needs it.
  auto parsed = parse_jpeg_markers(file);
  ASSERT_TRUE(parsed.has_value());
  const std::size_t mcus_across = (611 + 15) / 16;
  for (const std::size_t mcu_row : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{28}}) {
    for (const std::size_t mcu_col : {std::size_t{0}, std::size_t{17}, mcus_across - 1}) {
      BlockSource blocks = [&, base = textured()](std::size_t c, std::size_t row, std::size_t col) {
        std::array<int, 64> b = base(c, row, col);
        if (c == 0 && row == 2 * mcu_row + 1 && col == 2 * mcu_col) b[0] = 1600;
        return b;
      };
      Bytes damaged = make_baseline_jpeg(611, 459, kLayouts[4].comps, blocks, options);
      bool patched = false;
      for (std::size_t i = 0; i + 4 + 17 + 11 < damaged.size() && !patched; ++i) {
        if (damaged[i] == 0xFF && damaged[i + 1] == 0xC4 && damaged[i + 4] == 0x00) {
          ASSERT_EQ(damaged[i + 5 + 16 + 11], 11);
          damaged[i + 5 + 16 + 11] = 16;
          patched = true;
        }
      }
      ASSERT_TRUE(patched);
      const std::string what = "fault at MCU row " + std::to_string(mcu_row) + ", column " + std::to_string(mcu_col);
      const Outcome serial = outcome_of(damaged, JpegPlaneMode::StripsSerial);
      ASSERT_TRUE(std::holds_alternative<std::string>(serial)) << what;
      EXPECT_NE(std::get<std::string>(serial).find("invalid JPEG DC coefficient category"), std::string::npos)
          << std::get<std::string>(serial);
      expect_same_on_every_road(damaged, what);
      // With a controller: the same checkpoints before the fault.
      LimitsController serial_count = *LimitsController::create(std::numeric_limits<std::uint64_t>::max(),
                                                               LimitResource::DecodeWorkUnits);
      LimitsController pooled_count = *LimitsController::create(std::numeric_limits<std::uint64_t>::max(),
                                                               LimitResource::DecodeWorkUnits);
      EXPECT_TRUE(outcome_of(damaged, JpegPlaneMode::StripsPooled, &pooled_count) ==
                  outcome_of(damaged, JpegPlaneMode::StripsSerial, &serial_count))
          << what;
      EXPECT_EQ(pooled_count.counter(), serial_count.counter()) << what;
    }
  }
}


// Decodes on the pool from several threads at once: each its own bytes.
TEST(JpegStripsPooled, ConcurrentDecodesKeepTheirOwnBytes) {
  std::vector<Bytes> files;
  std::vector<DecodedImage> serial;
  for (const std::size_t l : {std::size_t{4}, std::size_t{2}, std::size_t{0}}) {
    files.push_back(make_baseline_jpeg(611, 459, kLayouts[l].comps, textured()));
    serial.push_back(decode_with(files.back(), JpegPlaneMode::StripsSerial));
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (std::size_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const std::size_t i = (t + round) % files.size();
        auto parsed = parse_jpeg_markers(files[i]);
        if (!parsed) {
          mismatches.fetch_add(1);
          continue;
        }
        auto image = decode_baseline_jpeg(*parsed, files[i], nullptr, JpegPlaneMode::StripsPooled);
        if (!image || !(*image == serial[i])) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
