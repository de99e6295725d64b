// The zlib compressor front: framing per level, row feeding, work accounting,
// and round trips through Python's zlib and through our own inflater.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "codecs/compression/deflate.hpp"
#include "codecs/compression/zcompress/zcompress.hpp"
#include "zcompress_test_support.hpp"

namespace {

using namespace mavrel::codecs::compression;
using mavrel::codecs::CodecFault;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using zctest::Bytes;

Bytes compress(const Bytes& in, std::uint64_t row, std::uint64_t rows, int level) {
  auto r = deflate_zlib(in, row, rows, static_cast<std::uint8_t>(level), nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? Bytes(r->begin(), r->end()) : Bytes{};
}
Bytes compress_whole(const Bytes& in, int level) { return compress(in, in.size(), in.empty() ? 0 : 1, level); }

LimitsController unlimited() {
  return *LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::EncodeWorkUnits);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------------------
// Exact streams

TEST(ZcompressFront, EmptyInputStreamsTable) {
  const Bytes empty;
  const Bytes tail = {0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  const std::vector<std::pair<int, Bytes>> cases = {
      {0, {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}},
      {1, concat({{0x78, 0x01}, tail})}, {2, concat({{0x78, 0x5E}, tail})}, {3, concat({{0x78, 0x5E}, tail})},
      {4, concat({{0x78, 0x5E}, tail})}, {5, concat({{0x78, 0x5E}, tail})}, {6, concat({{0x78, 0x9C}, tail})},
      {7, concat({{0x78, 0xDA}, tail})}, {8, concat({{0x78, 0xDA}, tail})}, {9, concat({{0x78, 0xDA}, tail})},
  };
  for (const auto& [level, want] : cases) {
    EXPECT_EQ(compress(empty, 0, 0, level), want) << "level " << level;
    // A row of length 0 is no input either.
    EXPECT_EQ(compress(empty, 0, 3, level), want) << "level " << level;
  }
  auto z = zlib_compress(empty, 0, 0, nullptr, 16383);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, concat({{0x78, 0x9C}, tail}));
}

TEST(ZcompressFront, HeaderBytesByLevel) {
  const Bytes in = zctest::text_bytes(2000, 1);
  const std::uint8_t flg[10] = {0x01, 0x01, 0x5E, 0x5E, 0x5E, 0x5E, 0x9C, 0xDA, 0xDA, 0xDA};
  for (int level = 0; level <= 9; ++level) {
    const Bytes z = compress_whole(in, level);
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], flg[level]) << level;
    EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
  }
}

TEST(ZcompressFront, LevelOutsideTheTableFails) {
  const Bytes in = zctest::bytes_of("abc");
  for (int level : {10, 11, 200, 255}) {
    auto r = deflate_zlib(in, 3, 1, static_cast<std::uint8_t>(level), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CodecFault::Kind::Parameter);
    EXPECT_EQ(r.error().message(), "invalid compression input: compression level is outside 0..=9");
    // With a controller the entry checkpoint comes first.
    LimitsController ok = unlimited();
    auto r2 = deflate_zlib(in, 3, 1, static_cast<std::uint8_t>(level), &ok);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind(), CodecFault::Kind::Parameter);
    EXPECT_EQ(ok.counter(), 1u);
    LimitsController cancelled = unlimited();
    cancelled.cancel();
    auto r3 = deflate_zlib(in, 3, 1, static_cast<std::uint8_t>(level), &cancelled);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().kind(), CodecFault::Kind::Cancelled);
  }
}

TEST(ZcompressFront, StoredBlocksCloseAtRowEnds) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> rows;  // the (equal) row lengths
    std::vector<std::size_t> blocks;  // stored block sizes, the last one final
  };
  const std::vector<Case> cases = {
      {"one row of 100,000", {100000}, {65535, 34465, 0}},
      {"100 rows of 1,000", std::vector<std::uint64_t>(100, 1000), {33000, 33000, 33000, 1000}},
      {"one row of 32,768", {32768}, {32768, 0}},
      {"one row of 32,767", {32767}, {32767}},
      {"two rows of 20,000", {20000, 20000}, {40000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t total = 0;
    for (auto r : c.rows) total += r;
    const Bytes in = zctest::random_bytes(total, 4);
    const Bytes z = compress(in, c.rows[0], c.rows.size(), 0);
    const auto parsed = zctest::parse_zlib(z);
    ASSERT_EQ(parsed.blocks.size(), c.blocks.size());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(parsed.blocks[i].type, 0);
      EXPECT_EQ(parsed.blocks[i].stored.size(), c.blocks[i]);
      EXPECT_EQ(parsed.blocks[i].final, i + 1 == c.blocks.size());
    }
    EXPECT_EQ(parsed.data, in);
  }
  // The block headers of the 100,000-byte row, byte for byte.
  const Bytes in = zctest::random_bytes(100000, 4);
  const Bytes z = compress(in, 100000, 1, 0);
  ASSERT_EQ(z.size(), 2 + 5 + 65535 + 5 + 34465 + 5 + 4);
  EXPECT_EQ(Bytes(z.begin() + 2, z.begin() + 7), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(Bytes(z.begin() + 7 + 65535, z.begin() + 12 + 65535), (Bytes{0x00, 0xA1, 0x86, 0x5E, 0x79}));
  EXPECT_EQ(Bytes(z.end() - 9, z.end() - 4), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST(ZcompressFront, StoredBlockNeverClosesInsideARow) {
  // Blocks close only at row ends once 32,768 bytes wait: rows of 40,000
  // give blocks of 40,000; rows of 30,000 close after the second row.
  struct Case {
    std::uint64_t row, rows;
    std::vector<std::size_t> blocks;
  };
  for (const Case& c : std::vector<Case>{{40000, 2, {40000, 40000, 0}}, {30000, 3, {60000, 30000}},
                                         {1, 70000, {32768, 32768, 4464}}}) {
    SCOPED_TRACE(c.row);
    const Bytes in = zctest::random_bytes(c.row * c.rows, 2);
    const auto parsed = zctest::parse_zlib(compress(in, c.row, c.rows, 0));
    ASSERT_EQ(parsed.blocks.size(), c.blocks.size());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) EXPECT_EQ(parsed.blocks[i].stored.size(), c.blocks[i]);
    EXPECT_EQ(parsed.data, in);
  }
}

TEST(ZcompressFront, InputPastAShortRowGridStillGoesIntoTheStream) {
  // A caller that passes fewer rows than the input holds: the rest goes to
  // the final block (level 0, in blocks of at most 65,535) or to the final
  // matcher call.
  const Bytes in = zctest::text_bytes(150000, 3);
  for (int level = 0; level <= 9; ++level) {
    const Bytes z = compress(in, 1000, 10, level);
    const auto parsed = zctest::parse_zlib(z);
    EXPECT_EQ(parsed.data, in) << level;
    for (const auto& b : parsed.blocks) EXPECT_LE(b.stored.size(), 65535u);
  }
}

TEST(ZcompressFront, Level1WritesAtMostTwoFixedBlocks) {
  const Bytes in = zctest::random_bytes(300, 5);
  const auto parsed = zctest::parse_zlib(compress(in, 300, 1, 1));
  ASSERT_EQ(parsed.blocks.size(), 2u);
  EXPECT_FALSE(parsed.blocks[0].final);
  EXPECT_EQ(parsed.blocks[0].type, 1);
  EXPECT_EQ(parsed.blocks[0].tokens.size(), 39u);  // steps at 0..38
  EXPECT_TRUE(parsed.blocks[1].final);
  EXPECT_EQ(parsed.blocks[1].type, 1);
  EXPECT_EQ(parsed.data, in);

  const Bytes small = zctest::random_bytes(261, 5);
  const auto p2 = zctest::parse_zlib(compress(small, 261, 1, 1));
  ASSERT_EQ(p2.blocks.size(), 1u);
  EXPECT_TRUE(p2.blocks[0].final);
  EXPECT_EQ(p2.blocks[0].tokens.size(), 261u);

  // Large input: still two fixed blocks.
  const Bytes big = zctest::png_like_rows(400, 300, 1);
  const auto p3 = zctest::parse_zlib(compress(big, 1201, 300, 1));
  ASSERT_EQ(p3.blocks.size(), 2u);
  EXPECT_EQ(p3.blocks[0].type, 1);
  EXPECT_EQ(p3.blocks[1].type, 1);
}

TEST(ZcompressFront, ZlibCompressUsesTheCallersBlockSize) {
  // Random bytes give one literal per byte.
  const Bytes in = zctest::random_bytes(11, 8);
  for (const auto& [size, blocks] : {std::pair{10u, 2u}, std::pair{11u, 1u}, std::pair{3u, 4u}}) {
    auto z = zlib_compress(in, 11, 1, nullptr, size);
    ASSERT_TRUE(z);
    EXPECT_EQ((*z)[1], 0x9C);
    const auto parsed = zctest::parse_zlib(*z);
    EXPECT_EQ(parsed.blocks.size(), blocks) << size;
    EXPECT_EQ(parsed.data, in);
  }
  // Level 6 is zlib_compress with 32,767 tokens per block.
  const Bytes text = zctest::png_like_rows(300, 400, 2);
  auto z6 = zlib_compress(text, 901, 400, nullptr, 32767);
  ASSERT_TRUE(z6);
  EXPECT_EQ(*z6, compress(text, 901, 400, 6));
  auto z16k = zlib_compress(text, 901, 400, nullptr, 16383);
  ASSERT_TRUE(z16k);
  EXPECT_NE(*z16k, *z6);
  EXPECT_EQ(zctest::parse_zlib(*z16k).data, text);
}

// ---------------------------------------------------------------------------
// Work accounting

struct CountCase {
  const char* name;
  int level;  // -1: zlib_compress with 32,767 tokens per block
  Bytes input;
  std::uint64_t checkpoints;
};

TEST(ZcompressFront, CheckpointCountsTable) {
  // Hand counts, from the entry checkpoint to the exit one:
  //  empty, level 0: entry, header, final block, Adler-32 end, exit.
  //  empty, level 1: entry, after the steps, header, fixed block 2,
  //    after the blocks, Adler-32 end, after the trailer, exit.
  //  empty, levels 2-9: entry, the returning pass, after the final call,
  //    header, block writer 4, after the blocks, Adler-32 end, after the
  //    trailer, exit. zlib_compress has no entry and exit checkpoints.
  //  "hello": the block writer makes 287 (one fixed block); the emission
  //    phase 1 + 287 + 1 + 2 + 1 = 292.
  //    level 1: entry 1, row 1, five tail steps 5, 1, header 1, fixed
  //      block 7, 1, Adler 2, 1, exit 1.
  //    level 2: entry 1, row 1 + 1 + 1, final call 6, 1, emission, exit 1.
  //    level 5: entry 1, row 1 + 1 + 1, final call 5 x 3 + 1, 1, emission, exit 1.
  //    levels 7 and 9 as level 2.
  //  level 0, 2,500 bytes: entry, header, row, final block 1 + 3 pieces,
  //    Adler 1 + 1, exit.
  //  level 0, 100,000 bytes: entry, header, row, blocks 1 + 64 and 1 + 34,
  //    final block 1, Adler 19 + 1, exit.
  const Bytes hello = zctest::bytes_of("hello");
  const std::vector<CountCase> cases = {
      {"empty level 0", 0, {}, 5},
      {"empty level 1", 1, {}, 9},
      {"empty level 2", 2, {}, 12},
      {"empty level 4", 4, {}, 12},
      {"empty level 5", 5, {}, 12},
      {"empty level 6", 6, {}, 12},
      {"empty level 7", 7, {}, 12},
      {"empty level 8", 8, {}, 12},
      {"empty level 9", 9, {}, 12},
      {"empty zlib_compress", -1, {}, 10},
      {"hello level 1", 1, hello, 21},
      {"hello level 2", 2, hello, 304},
      {"hello level 5", 5, hello, 314},
      {"hello zlib_compress", -1, hello, 312},
      {"hello level 7", 7, hello, 304},
      {"hello level 9", 9, hello, 304},
      {"2500 bytes level 0", 0, zctest::random_bytes(2500, 1), 10},
      {"100000 bytes level 0", 0, zctest::random_bytes(100000, 1), 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsController ctl = unlimited();
    const std::uint64_t rows = c.input.empty() ? 0 : 1;
    auto r = c.level < 0 ? zlib_compress(c.input, c.input.size(), rows, &ctl, 32767)
                         : deflate_zlib(c.input, c.input.size(), rows, static_cast<std::uint8_t>(c.level), &ctl);
    ASSERT_TRUE(r);
    EXPECT_EQ(ctl.counter(), c.checkpoints);
  }
}

struct Item {
  std::string name;
  Bytes data;
  std::uint64_t row;  // row length; rows = size / row
};

std::vector<Item> corpus() {
  std::vector<Item> items;
  auto add = [&](std::string name, Bytes data, std::uint64_t row) {
    if (row == 0) row = data.size();
    items.push_back({std::move(name), std::move(data), row});
  };
  add("1 byte", zctest::bytes_of("x"), 1);
  add("2 bytes", zctest::bytes_of("xy"), 2);
  add("3 bytes", zctest::bytes_of("aaa"), 3);
  add("4 bytes", zctest::bytes_of("aaaa"), 1);
  add("5 bytes", zctest::bytes_of("abcab"), 5);
  add("text 1000 rows of 100", zctest::text_bytes(1000, 1), 100);
  add("text 300k rows of 3000", zctest::text_bytes(300000, 2), 3000);
  add("text 5000 rows of 1", zctest::text_bytes(5000, 3), 1);
  add("random 100k rows of 1000", zctest::random_bytes(100000, 4), 1000);
  for (std::size_t n : {261u, 262u, 263u, 32767u, 32768u, 32769u, 65273u, 65274u, 65275u, 65535u, 65536u, 65537u,
                        98304u + 500u}) {
    add("text " + std::to_string(n), zctest::text_bytes(n, static_cast<std::uint32_t>(n)), 0);
  }
  add("zeros 200k one row", Bytes(200000, 0), 0);
  add("zeros 20k rows of 1", Bytes(20000, 0), 1);
  {
    Bytes runs;
    std::mt19937 rng(5);
    while (runs.size() < 150000) runs.insert(runs.end(), 1 + rng() % 600, static_cast<std::uint8_t>(rng() % 4));
    add("runs", runs, 0);
  }
  add("png-like 640x200", zctest::png_like_rows(640, 200, 6), 640 * 3 + 1);
  add("png-like 300x300", zctest::png_like_rows(300, 300, 7), 300 * 3 + 1);
  add("png-like 1000x120", zctest::png_like_rows(1000, 120, 8), 1000 * 3 + 1);
  for (std::size_t period : {32505u, 32506u, 32507u, 32768u}) {
    const Bytes block = zctest::random_bytes(period, 9);
    Bytes rep;
    for (int i = 0; i < 3; ++i) rep.insert(rep.end(), block.begin(), block.end());
    add("period " + std::to_string(period), rep, period);
  }
  {
    Bytes mixed = zctest::text_bytes(40000, 10);
    const Bytes noise = zctest::random_bytes(70000, 11);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const Bytes more = zctest::png_like_rows(200, 100, 12);
    mixed.insert(mixed.end(), more.begin(), more.end());
    mixed.resize(mixed.size() / 7 * 7);
    add("mixed rows of 7", mixed, 7);
  }
  return items;
}

const std::vector<Item>& shared_corpus() {
  static const std::vector<Item> items = corpus();
  return items;
}

TEST(ZcompressFront, EveryLevelRoundTripsThroughOurInflater) {
  for (const auto& item : shared_corpus()) {
    const std::uint64_t rows = item.data.size() / item.row;
    for (int level = 0; level <= 9; ++level) {
      const Bytes z = compress(item.data, item.row, rows, level);
      auto back = inflate_zlib(z, item.data.size(), nullptr);
      ASSERT_TRUE(back) << item.name << " level " << level;
      EXPECT_FALSE(back->truncated);
      EXPECT_EQ(back->data, item.data) << item.name << " level " << level;
      // The stream ends right after the final block.
      EXPECT_NO_THROW(zctest::parse_zlib(z)) << item.name << " level " << level;
    }
  }
}

TEST(ZcompressFront, EveryLevelRoundTripsThroughPythonZlib) {
  if (!zctest::python_zlib_available()) GTEST_SKIP() << "/usr/bin/python3 with zlib is not available";
  std::vector<zctest::PythonCase> cases;
  for (const auto& item : shared_corpus()) {
    const std::uint64_t rows = item.data.size() / item.row;
    for (int level = 0; level <= 9; ++level) {
      cases.push_back({item.name + " level " + std::to_string(level), &item.data,
                       compress(item.data, item.row, rows, level)});
    }
    auto z = zlib_compress(item.data, item.row, rows, nullptr, 16383);
    ASSERT_TRUE(z);
    cases.push_back({item.name + " zlib_compress 16383", &item.data, Bytes(z->begin(), z->end())});
  }
  const auto failures = zctest::python_round_trip(cases);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

TEST(ZcompressFront, SameBytesWithAndWithoutAControllerAndBudgetStops) {
  // Every level on a few items: identical output; the total count reproduces
  // exactly; a budget one short fails with the budget fault and nothing else.
  const auto& all = shared_corpus();
  std::vector<const Item*> items;
  for (const auto& it : all) {
    if (it.name == "text 1000 rows of 100" || it.name == "png-like 300x300" || it.name == "text 65275" ||
        it.name == "mixed rows of 7" || it.name == "random 100k rows of 1000" || it.name == "4 bytes")
      items.push_back(&it);
  }
  for (const Item* item : items) {
    const std::uint64_t rows = item->data.size() / item->row;
    for (int level = -1; level <= 9; ++level) {
      SCOPED_TRACE(item->name + " level " + std::to_string(level));
      auto run = [&](LimitsController* ctl) {
        return level < 0 ? zlib_compress(item->data, item->row, rows, ctl, 16383)
                         : deflate_zlib(item->data, item->row, rows, static_cast<std::uint8_t>(level), ctl);
      };
      auto plain = run(nullptr);
      ASSERT_TRUE(plain);
      LimitsController ctl = unlimited();
      auto checked = run(&ctl);
      ASSERT_TRUE(checked);
      EXPECT_EQ(*plain, *checked);
      const std::uint64_t total = ctl.counter();
      EXPECT_GT(total, item->data.size() / 2000);

      auto exact = LimitsController::create(total, LimitResource::EncodeWorkUnits);
      auto ok = run(&*exact);
      ASSERT_TRUE(ok);
      EXPECT_EQ(*ok, *plain);

      auto short_budget = LimitsController::create(total - 1, LimitResource::EncodeWorkUnits);
      auto stopped = run(&*short_budget);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
      EXPECT_EQ(stopped.error().maximum(), total - 1);
      EXPECT_EQ(stopped.error().observed(), total);
      EXPECT_EQ(stopped.error().resource(), LimitResource::EncodeWorkUnits);

      // Cancelled halfway through by the progress callback.
      LimitsController cancel = unlimited();
      const std::uint64_t half = total / 2 + 1;
      cancel.set_progress([half](std::uint64_t n) { return n >= half; });
      auto cancelled = run(&cancel);
      ASSERT_FALSE(cancelled);
      EXPECT_EQ(cancelled.error().kind(), CodecFault::Kind::Cancelled);
      EXPECT_EQ(cancel.counter(), half);
    }
  }
}

// Inputs of a megabyte or more, compressed without a controller by more than
// one worker, write their blocks beside the search; the controller keeps the
// serial road. Every level gives the serial road's bytes: photo-like rows,
// noise fed one byte per row whose tokens fill an exact number of blocks (the
// last full block is final), long repeats whose blocks span far more than
// 64 KiB, and the caller's block sizes of zlib_compress.
TEST(ZcompressFront, LargeInputsWriteTheSerialBytes) {
  struct Large {
    std::string name;
    Bytes data;
    std::uint64_t row;
    std::vector<int> levels;
  };
  Bytes repeats;
  while (repeats.size() < (std::size_t{1} << 20) + 4321) {
    const Bytes text = zctest::text_bytes(300000, static_cast<std::uint32_t>(repeats.size() % 7));
    repeats.insert(repeats.end(), text.begin(), text.end());
  }
  std::vector<Large> cases;
  cases.push_back({"png-like 700x520", zctest::png_like_rows(700, 520, 21), 700 * 3 + 1,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  cases.push_back({"noise of 33 blocks", zctest::random_bytes(32767 * 33, 22), 1, {2, 6, 9}});
  cases.push_back({"repeats", repeats, repeats.size(), {1, 4, 6, 8}});
  for (const Large& c : cases) {
    ASSERT_GE(c.data.size(), std::size_t{1} << 20);
    const std::uint64_t rows = c.data.size() / c.row;
    for (const int level : c.levels) {
      SCOPED_TRACE(c.name + " level " + std::to_string(level));
      const Bytes z = compress(c.data, c.row, rows, level);
      LimitsController ctl = unlimited();
      auto serial = deflate_zlib(c.data, c.row, rows, static_cast<std::uint8_t>(level), &ctl);
      ASSERT_TRUE(serial);
      EXPECT_TRUE(z == *serial);
      auto back = inflate_zlib(z, c.data.size(), nullptr);
      ASSERT_TRUE(back);
      EXPECT_TRUE(std::ranges::equal(back->data, c.data));
    }
  }
  const Large& photo = cases.front();
  for (const std::uint64_t block : {std::uint64_t{1000}, std::uint64_t{16383}}) {
    const std::uint64_t rows = photo.data.size() / photo.row;
    auto plain = zlib_compress(photo.data, photo.row, rows, nullptr, block);
    LimitsController ctl = unlimited();
    auto serial = zlib_compress(photo.data, photo.row, rows, &ctl, block);
    ASSERT_TRUE(plain && serial);
    EXPECT_TRUE(*plain == *serial) << "block size " << block;
  }
}

}  // namespace
