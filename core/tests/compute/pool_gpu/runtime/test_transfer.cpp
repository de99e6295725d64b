/*
 * Sends known pixels to the GPU and back and compares them byte by byte. An upload writes buffer A
 * of a working set, the fixture copies that buffer into a map-readable staging buffer, and a
 * readback function turns the staging bytes into an image. Around these round trips, tables of bad
 * input fix the kind and the exact text of the refusals. The tests without the fixture at the end
 * need no device: they cover colour conversion, packed lengths, fixed errors and binding ranges.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/native/native_frame.hpp"
#include "compute/pool_gpu/runtime/transfer.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"

namespace {

using namespace mavrel_gpu_test;
namespace raster = mavrel::raster;
namespace wgpu = mavrel::compute::pool_gpu::device::wgpu;
using mavrel::CoreError;
using raster::DynamicImage;

// Uploads through a working set and reads buffer A back: what the GPU sees.
class GpuTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = test_context();
    ASSERT_TRUE(ctx_);
  }
  void TearDown() override {
    if (ctx_) {
      // A bad copy or write does not make the WebGPU call itself fail, so the recorded fault is
      // checked after each test.
      EXPECT_EQ(take_gpu_fault(*ctx_), std::nullopt);
    }
  }
  // The set may come from the pool, so it can be larger than asked for and still hold bytes of an
  // earlier use. Tests that depend on padding therefore fill it first.
  GpuWorkingBuffers set(std::uint32_t words) {
    auto s = acquire_working_buffers(*ctx_, words);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // The first `bytes` bytes of buffer A (copied through a staging buffer).
  std::vector<std::uint8_t> buffer_a(const GpuWorkingBuffers& s, std::uint64_t bytes) {
    GpuBuffer staging = copy_to_staging(s.buf_a, bytes);
    auto read = read_mapped_buffer(*ctx_, bytes, staging);
    EXPECT_TRUE(read) << read.error().text();
    // The empty vector makes the caller's comparison fail too, without reading a result that is
    // not there.
    if (!read) return {};
    return std::vector<std::uint8_t>(read->begin(), read->end());
  }
  // A map-readable copy of [0, bytes) of `source`, of exactly `size` bytes.
  GpuBuffer copy_to_staging(const GpuBuffer& source, std::uint64_t bytes, std::uint64_t size = 0) {
    namespace device = mavrel::compute::pool_gpu::device;
    // WebGPU copies whole 4-byte words only, so 15 bytes become 16.
    const std::uint64_t words = (bytes + 3) / 4 * 4;
    GpuBuffer staging = create_gpu_buffer(ctx_->gpu, "gpu_readback_staging", size ? size : words,
                                          wgpu::buffer_usage::MapRead | wgpu::buffer_usage::CopyDst);
    // The lambda uses locals by reference, and `staging` is returned right after it, so this
    // relies on the call coming back only once the lambda has run.
    device::run_on_gpu_thread([&] {
      const device::WebGpuProcs& p = *ctx_->gpu.procs;
      device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx_->gpu.device, nullptr));
      // The smaller of the two sizes keeps the copy inside a staging buffer that is shorter than
      // the source range.
      p.command_encoder_copy_buffer_to_buffer(encoder.get(), source.get(), 0, staging.get(), 0,
                                              std::min(words, staging.size));
      submit_single_command_buffer(*ctx_, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
    });
    return staging;
  }
  // A staging buffer holding `bytes` (padded to words).
  GpuBuffer staging_with(std::vector<std::uint8_t> bytes) {
    // Zero padding up to a full word, as queue writes and buffer copies both need a multiple of 4
    // bytes.
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    GpuWorkingBuffers s = set(static_cast<std::uint32_t>(bytes.size() / 4));
    queue_write(*ctx_, s.buf_a, 0, bytes);
    GpuBuffer staging = copy_to_staging(s.buf_a, bytes.size());
    // The set may go back to the pool before the GPU has done the copy: a later write to it is
    // queued behind that copy and cannot change what it reads.
    release_working_buffers(*ctx_, std::move(s));
    return staging;
  }
  GpuContext* ctx_ = nullptr;
};

TEST_F(GpuTransfer, PackedBytesArePaddedToWholeWords) {
  // A 3 x 1 L image: its three samples and one zero byte; back as 3 bytes.
  GpuWorkingBuffers s = set(1);
  // Filled with nines first, so that the zero in the fourth byte can only come from the upload.
  queue_write(*ctx_, s.buf_a, 0, std::vector<std::uint8_t>{9, 9, 9, 9});
  const raster::L8Buffer l = raster::L8Buffer::from_raw(3, 1, {1, 2, 3}).value();
  ASSERT_TRUE(upload_packed_luma(s, *ctx_, l));
  EXPECT_EQ(buffer_a(s, 4), (std::vector<std::uint8_t>{1, 2, 3, 0}));
  GpuBuffer staging = copy_to_staging(s.buf_a, 4);
  // Three samples are wanted from four mapped bytes; the padding byte must not reach the image.
  auto back = readback_packed_luma(*ctx_, 3, 1, staging);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, DynamicImage(raster::L8Buffer::from_raw(3, 1, {1, 2, 3}).value()));
  // A 5-pixel RGB image packs into 15 bytes, transfer 16, the last byte 0.
  std::vector<std::uint8_t> rgb(15);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(10 + i);
  // Four words are enough for five pixels here, because native channel bytes are packed without
  // alpha: 15 bytes round up to 16.
  GpuWorkingBuffers s4 = set(4);
  queue_write(*ctx_, s4.buf_a, 0, std::vector<std::uint8_t>(16, 0xEE));
  ASSERT_TRUE(upload_native_channel_bytes(s4, *ctx_, 5, 1, 3, rgb, std::nullopt));
  std::vector<std::uint8_t> expected = rgb;
  expected.push_back(0);
  EXPECT_EQ(buffer_a(s4, 16), expected);
  GpuBuffer staged = copy_to_staging(s4.buf_a, 16);
  auto image = readback_native_image(*ctx_, 5, 1, 3, staged);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, DynamicImage(raster::Rgb8Buffer::from_raw(5, 1, raster::Samples<std::uint8_t>(rgb.begin(), rgb.end())).value()));
  release_working_buffers(*ctx_, std::move(s));
  release_working_buffers(*ctx_, std::move(s4));
}

TEST_F(GpuTransfer, LaPatchAtTheLastPixel) {
  const std::vector<std::uint8_t> la = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 x 2 LA
  GpuWorkingBuffers s = set(2);
  // The patch replaces two bytes from offset 6, low byte first: 0xBBAA puts 0xAA at 6 and 0xBB at
  // 7, the last LA pixel.
  ASSERT_TRUE(upload_native_channel_bytes(s, *ctx_, 2, 2, 2, la, BytePatch{6, 0xBBAA}));
  EXPECT_EQ(buffer_a(s, 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0xAA, 0xBB}));
  // From offset 7 the second byte would land at 8, one past the 8 bytes of the image.
  auto refused = upload_native_channel_bytes(s, *ctx_, 2, 2, 2, la, BytePatch{7, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GPU native LA patch does not match its checked dimensions");
  // A patch across a word boundary rewrites both words.
  const std::vector<std::uint8_t> odd = {1, 2, 3, 4, 5, 6};  // 3 x 1 LA
  // The low byte 0x11 goes to offset 3, the end of the first word, and 0x22 to offset 4, the start
  // of the second. Byte 6 keeps its value and two zero bytes pad the input to 8.
  ASSERT_TRUE(upload_native_channel_bytes(s, *ctx_, 3, 1, 2, odd, BytePatch{3, 0x2211}));
  EXPECT_EQ(buffer_a(s, 8), (std::vector<std::uint8_t>{1, 2, 3, 0x11, 0x22, 6, 0, 0}));
  release_working_buffers(*ctx_, std::move(s));
}

TEST_F(GpuTransfer, UploadRefusals) {
  // Made directly, since the pool could hand out a larger set and the capacity refusals below
  // would not occur.
  GpuWorkingBuffers s = GpuWorkingBuffers::create(ctx_->gpu, 2, 0);  // exactly 2 words
  const std::vector<std::uint8_t> eight(8, 1);
  struct Case {
    std::uint32_t w, h;
    std::uint8_t channels;
    std::size_t bytes;
    std::optional<BytePatch> patch;
    CoreError::Kind kind;
    std::string text;
  };
  // Each row breaks one rule: a zero side, zero channels, 5 bytes where 2 * 2 * 1 = 4 are due, a
  // patch on one-channel data, and 9 bytes that need three words where the set has two.
  const Case cases[] = {
      {0, 2, 1, 0, std::nullopt, CoreError::Kind::DimensionError, "image dimensions cannot be zero: 0×2"},
      {2, 2, 0, 0, std::nullopt, CoreError::Kind::DimensionError, "channel count cannot be zero"},
      {2, 2, 1, 5, std::nullopt, CoreError::Kind::ValueError,
       "GPU native channel input does not match its checked dimensions"},
      {2, 2, 1, 4, BytePatch{0, 1}, CoreError::Kind::ValueError,
       "GPU native LA patch does not match its checked dimensions"},
      {3, 3, 1, 9, std::nullopt, CoreError::Kind::ValueError, "GPU native channel input exceeds its checked buffer"},
  };
  std::vector<std::uint8_t> bytes(16, 1);
  for (const Case& c : cases) {
    auto r = upload_native_channel_bytes(s, *ctx_, c.w, c.h, c.channels,
                                         std::span<const std::uint8_t>(bytes.data(), c.bytes), c.patch);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Nine packed samples round up to 12 bytes, more than the 8 in buffer A.
  const raster::L8Buffer nine = raster::L8Buffer::from_pixel(3, 3, raster::Luma<std::uint8_t>{{1}});
  auto luma = upload_packed_luma(s, *ctx_, nine);
  ASSERT_FALSE(luma);
  EXPECT_EQ(luma.error().message(), "GPU packed-luma input does not fit its checked buffer");
  // This route uses one word per pixel, so the check compares pixels with capacity: 3 against 2.
  // The 16-bit upload below follows the same rule.
  const raster::Rgb8Buffer three = raster::Rgb8Buffer::zeroed(3, 1);
  auto rgb = upload_rgb_source(s, *ctx_, DynamicImage(three.clone()));
  ASSERT_FALSE(rgb);
  EXPECT_EQ(rgb.error().message(), "GPU buffer capacity 2 < image size 3");
  const raster::L16Buffer wide = raster::L16Buffer::zeroed(3, 1);
  auto words = upload_luma16_words(s, *ctx_, wide);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message(), "GPU buffer capacity 2 < image size 3");
}

TEST_F(GpuTransfer, GenericTransportWords) {
  // Two pixels at one word each, whatever the channel count of the source image.
  GpuWorkingBuffers s = set(2);
  // RGB: alpha 255.
  const raster::Rgb8Buffer rgb = raster::Rgb8Buffer::from_raw(2, 1, {1, 2, 3, 4, 5, 6}).value();
  ASSERT_TRUE(upload_rgb_source(s, *ctx_, DynamicImage(rgb.clone())));
  EXPECT_EQ(buffer_a(s, 8), (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // RGBA as it is.
  const raster::Rgba8Buffer rgba = raster::Rgba8Buffer::from_raw(2, 1, {1, 2, 3, 4, 5, 6, 7, 8}).value();
  ASSERT_TRUE(upload_rgb_source(s, *ctx_, DynamicImage(rgba.clone())));
  EXPECT_EQ(buffer_a(s, 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Other storage converted to RGBA first.
  const raster::L8Buffer l = raster::L8Buffer::from_raw(2, 1, {9, 200}).value();
  ASSERT_TRUE(upload_rgb_source(s, *ctx_, DynamicImage(l.clone())));
  // The expected bytes come from the host's own conversion, so the test demands agreement with
  // to_rgba8.
  const raster::Rgba8Buffer converted = DynamicImage(l.clone()).to_rgba8();
  EXPECT_EQ(buffer_a(s, 8), std::vector<std::uint8_t>(converted.as_bytes().begin(), converted.as_bytes().end()));

  // Reading generic words back: LA takes alpha from the fourth byte.
  GpuBuffer words = staging_with({10, 20, 30, 40, 50, 60, 70, 80});
  // Of each word the first and the fourth byte are kept: 10 and 40, then 50 and 80.
  auto la = readback_words_to_la(*ctx_, 2, 1, words);
  ASSERT_TRUE(la);
  EXPECT_EQ(*la, DynamicImage(raster::La8Buffer::from_raw(2, 1, {10, 40, 50, 80}).value()));
  // The flag decides about alpha: true drops the fourth byte and gives RGB, false keeps it and
  // gives RGBA.
  auto dropped = readback_words_to_rgb(*ctx_, 2, 1, words, true);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, DynamicImage(raster::Rgb8Buffer::from_raw(2, 1, {10, 20, 30, 50, 60, 70}).value()));
  auto kept = readback_words_to_rgb(*ctx_, 2, 1, words, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, DynamicImage(raster::Rgba8Buffer::from_raw(2, 1, {10, 20, 30, 40, 50, 60, 70, 80}).value()));
  // A buffer shorter than the image.
  auto short_read = readback_words_to_la(*ctx_, 3, 1, words);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "GPU readback byte length 8 does not match image size 12");
  auto short_luma = readback_packed_luma(*ctx_, 3, 3, words);
  ASSERT_FALSE(short_luma);
  EXPECT_EQ(short_luma.error().message(), "GPU packed-luma readback byte length 8 does not match expected size 12");
  auto short_native = readback_native_image(*ctx_, 3, 1, 3, words);
  ASSERT_FALSE(short_native);
  EXPECT_EQ(short_native.error().message(), "GPU native image readback has an unexpected byte length");
  release_working_buffers(*ctx_, std::move(s));
}

// The word conversions go four pixels at a time and split large images over
// the pool: sizes with a partial last group, below and above the pool's
// threshold, round-trip byte for byte.
TEST_F(GpuTransfer, RgbWordsRoundTripAtEverySize) {
  // The pixel counts are 1, 3, 15 and 264,967. None is a multiple of four, so the last group is
  // partial each time.
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {3, 1}, {5, 3}, {1031, 257}}) {
    const std::size_t n = std::size_t{w} * h;
    raster::Samples<std::uint8_t> bytes(3 * n);
    // Neighbouring bytes differ, so a pixel or channel that ends up in the wrong place shows in
    // the comparison. Values wrap at 256.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    std::vector<std::uint8_t> want(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < 3; ++c) want[4 * i + c] = bytes[3 * i + c];
      want[4 * i + 3] = 255;
    }
    // The expected words have to be built before this line, because the samples are moved into the
    // image.
    const DynamicImage rgb(raster::Rgb8Buffer::from_raw(w, h, std::move(bytes)).value());
    GpuWorkingBuffers s = set(static_cast<std::uint32_t>(n));
    ASSERT_TRUE(upload_rgb_source(s, *ctx_, rgb));
    EXPECT_EQ(buffer_a(s, 4 * n), want) << w << "x" << h;
    GpuBuffer staging = copy_to_staging(s.buf_a, 4 * n);
    // The same staging buffer is read twice in a row, so the first readback must leave it ready to
    // be mapped again.
    auto stored = readback_words_into_rgb_storage(*ctx_, w, h, staging);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, rgb) << w << "x" << h;
    auto dropped = readback_words_to_rgb(*ctx_, w, h, staging, true);
    ASSERT_TRUE(dropped) << dropped.error().text();
    EXPECT_EQ(*dropped, rgb) << w << "x" << h;
    release_working_buffers(*ctx_, std::move(s));
  }
}

TEST_F(GpuTransfer, SixteenBitSamplesSwapOnlyForBigEndianModes) {
  const raster::L16Buffer samples = raster::L16Buffer::from_raw(2, 1, {0x1234, 0xABCD}).value();
  struct Case {
    const char* mode;
    std::vector<std::uint8_t> words;
  };
  // Each sample fills the lower two bytes of its word and the upper two are zero. 0x1234 is stored
  // as 34 12, and the modes I;16B and I;16N turn it into 12 34.
  const Case cases[] = {
      {"I;16", {0x34, 0x12, 0, 0, 0xCD, 0xAB, 0, 0}},
      {"I;16L", {0x34, 0x12, 0, 0, 0xCD, 0xAB, 0, 0}},
      {"I;16B", {0x12, 0x34, 0, 0, 0xAB, 0xCD, 0, 0}},
      {"I;16N", {0x12, 0x34, 0, 0, 0xAB, 0xCD, 0, 0}},
  };
  GpuWorkingBuffers s = set(2);
  for (const Case& c : cases) {
    ASSERT_TRUE(upload_i16_as_words(s, *ctx_, samples, c.mode));
    EXPECT_EQ(buffer_a(s, 8), c.words) << c.mode;
    // And back: a round trip gives the stored samples.
    GpuBuffer staging = copy_to_staging(s.buf_a, 8);
    // The readback must get the mode of the upload, since the same swap undoes itself.
    auto back = readback_i16_words(*ctx_, 2, 1, staging, c.mode);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, DynamicImage(samples.clone())) << c.mode;
  }
  ASSERT_TRUE(upload_luma16_words(s, *ctx_, samples));
  // Without a mode the bytes are those of the unswapped I;16 case, so that row has to stay first
  // in the table.
  EXPECT_EQ(buffer_a(s, 8), cases[0].words);
  GpuBuffer staging = copy_to_staging(s.buf_a, 8);
  auto plain = readback_luma16_words(*ctx_, 2, 1, staging);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, DynamicImage(samples.clone()));
  release_working_buffers(*ctx_, std::move(s));
}

TEST_F(GpuTransfer, CoverReadbackDropsTheRowPadding) {
  // 3 x 2 RGB: 9 bytes of payload in rows of 3 words (12 bytes).
  std::vector<std::uint8_t> rows(24);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i);
  // The numbers belong together: rows of 3 words times 2 rows make 6 words, or 24 bytes, with 3
  // channels per pixel.
  const PackedCoverLayout layout{24, 3, 6, 3};
  GpuBuffer staging = staging_with(rows);
  auto cover = readback_packed_cover(*ctx_, 3, 2, staging, layout);
  ASSERT_TRUE(cover) << cover.error().text();
  // Bytes 9 to 11 and 21 to 23 are row padding and are missing from the result; the second row
  // starts at byte 12.
  EXPECT_EQ(*cover, DynamicImage(raster::Rgb8Buffer::from_raw(3, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14,
                                                                          15, 16, 17, 18, 19, 20})
                                     .value()));
  struct Case {
    PackedCoverLayout layout;
    std::size_t mapped;
    std::string text;
  };
  // In turn: only 20 of 24 bytes mapped, 5 words where 3 * 2 are needed, rows of 2 words that
  // can't hold 9 bytes, and no channels.
  const Case cases[] = {
      {{24, 3, 6, 3}, 20, "GPU Cover packed readback length mismatch"},
      {{24, 3, 5, 3}, 24, "GPU packed Cover readback does not match its row layout"},
      {{24, 2, 6, 3}, 24, "GPU packed Cover readback does not match its row layout"},
      {{24, 3, 6, 0}, 24, "channel count cannot be zero"},
  };
  for (const Case& c : cases) {
    // Runs on host bytes alone, so each layout can be tried without another GPU copy.
    auto r = packed_cover_from_bytes(3, 2, std::span<const std::uint8_t>(rows.data(), c.mapped), c.layout);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(GpuTransfer, ReadbacksCountTheirHostBuffers) {
  mavrel::compute::set_pipeline_telemetry(true);
  // Takes away what earlier work has counted, so the total below covers these readbacks alone.
  mavrel::compute::take_kernel_buffer_counter();
  GpuBuffer words = staging_with({10, 20, 30, 40, 50, 60, 70, 80});
  ASSERT_TRUE(readback_words_to_la(*ctx_, 2, 1, words));        // counts 4 bytes
  ASSERT_TRUE(readback_words_to_rgb(*ctx_, 2, 1, words, true));  // counts 6
  ASSERT_TRUE(readback_words_to_rgb(*ctx_, 2, 1, words, false)); // not counted
  ASSERT_TRUE(readback_words_into_rgb_storage(*ctx_, 2, 1, words));  // not counted, like the kept form
  // Eight samples use up all 8 bytes of the staging buffer, so the packed length matches.
  ASSERT_TRUE(readback_packed_luma(*ctx_, 8, 1, words));         // not counted
  ASSERT_TRUE(readback_native_image(*ctx_, 2, 1, 3, words));     // counts 6
  // Three counted buffers with 4 + 6 + 6 = 16 bytes. The upload inside staging_with happens after
  // the counter was emptied and adds nothing.
  EXPECT_EQ(mavrel::compute::take_kernel_buffer_counter(), (mavrel::compute::KernelBufferCounter{3, 16}));
  // The switch is global to the process and would otherwise stay on for the tests that follow.
  mavrel::compute::set_pipeline_telemetry(false);
}

TEST(GpuOutputConversion, ColourTypesFromRgbaWords) {
  // A new image for each call, because the conversion takes its input over.
  auto rgba = [] { return DynamicImage(raster::Rgba8Buffer::from_raw(2, 1, {1, 2, 3, 4, 5, 6, 7, 8}).value()); };
  // L takes the first byte of each pixel and does no weighting of colours: 1 and 5. This suits
  // output in which the grey value already sits in that byte.
  auto l = gpu_output_to_image(rgba(), 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, DynamicImage(raster::L8Buffer::from_raw(2, 1, {1, 5}).value()));
  auto la = gpu_output_to_image(rgba(), 1);
  ASSERT_TRUE(la);
  EXPECT_EQ(*la, DynamicImage(raster::La8Buffer::from_raw(2, 1, {1, 4, 5, 8}).value()));
  auto rgb = gpu_output_to_image(rgba(), 2);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(*rgb, DynamicImage(raster::Rgb8Buffer::from_raw(2, 1, {1, 2, 3, 5, 6, 7}).value()));
  auto same = gpu_output_to_image(rgba(), 3);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, rgba());
  // Codes 0 to 3 stand for L, LA, RGB and RGBA; the next one is refused.
  auto refused = gpu_output_to_image(rgba(), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(refused.error().message(), "unsupported GPU output color type");
  // A non-RGBA output is converted first; an empty one stays empty.
  auto from_l = gpu_output_to_image(DynamicImage(raster::L8Buffer::from_raw(2, 1, {7, 9}).value()), 1);
  ASSERT_TRUE(from_l);
  EXPECT_EQ(*from_l, DynamicImage(raster::La8Buffer::from_raw(2, 1, {7, 255, 9, 255}).value()));
  // With no pixels at all the result must still change its type to L8.
  auto empty = gpu_output_to_image(DynamicImage(raster::Rgba8Buffer::zeroed(0, 3)), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width(), 0u);
  EXPECT_EQ(empty->tag(), raster::DynamicTag::ImageLuma8);
}

TEST(GpuOutputConversion, PutAlphaSources) {
  auto rgba = [] { return DynamicImage(raster::Rgba8Buffer::from_raw(1, 1, {1, 2, 3, 4}).value()); };
  // These codes all reduce RGBA to its first and fourth byte, 1 and 4. They differ from the codes
  // of gpu_output_to_image, which refuses 4.
  for (std::uint32_t code : {0u, 1u, 4u, 5u}) {
    auto r = putalpha_source_bytes(rgba(), code);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, DynamicImage(raster::La8Buffer::from_raw(1, 1, {1, 4}).value())) << code;
  }
  const DynamicImage la(raster::La8Buffer::from_raw(1, 1, {9, 8}).value());
  auto kept = putalpha_source_bytes(la.clone(), 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, la);
  // The remaining codes widen to RGBA, even when the input is LA.
  for (std::uint32_t code : {2u, 3u, 12u}) {
    auto r = putalpha_source_bytes(la.clone(), code);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag(), raster::DynamicTag::ImageRgba8) << code;
  }
}

TEST(GpuTransferSizes, PackedLengthsAndFixedErrors) {
  // Lengths round up to whole words: 3 bytes of luma give 4, and three LA pixels give 8 instead of
  // 6, while 8 stays 8.
  EXPECT_EQ(packed_luma_byte_len(3, 1).value(), 4u);
  EXPECT_EQ(packed_luma_byte_len(4, 2).value(), 8u);
  EXPECT_EQ(packed_la_byte_len(3, 1).value(), 8u);
  EXPECT_EQ(packed_la_byte_len(2, 2).value(), 8u);
  EXPECT_EQ(packed_luma_byte_len(0, 5).error().message(), "image dimensions cannot be zero: 0×5");
  // 65536 * 65536 is 2^32, which would be 0 in 32 bits and look like an empty image. The count has
  // to be formed in 64 bits.
  EXPECT_EQ(packed_la_byte_len(65536, 65536).error().message(), raster::pixel_limit_message(65536ull * 65536));
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    const char* text;
  };
  // For native kernels the name goes into the text and the problem selects the kind: exceeding the
  // adapter limits is a ValueError, the two mismatches are InternalErrors.
  const Case cases[] = {
      {gpu_err_native_image_readback_overflow(), CoreError::Kind::ValueError, "GPU native image readback size overflow"},
      {gpu_err_native_channel_transfer_too_large(), CoreError::Kind::ValueError, "GPU native channel transfer is too large"},
      {gpu_err_bad_typed_readback_buffer(), CoreError::Kind::ValueError, "bad typed readback buffer"},
      {gpu_err_cover_output_too_large(), CoreError::Kind::ValueError, "GPU Cover output is too large"},
      {gpu_err_cover_output_offset_overflow(), CoreError::Kind::ValueError, "GPU Cover output offset overflow"},
      {gpu_err_transpose_missing_method(), CoreError::Kind::InternalError, "GPU transpose is missing its method parameter"},
      {native_kernel_error("RGB Crop", NativeProblem::LayoutMismatch), CoreError::Kind::InternalError,
       "GPU native RGB Crop layout mismatch"},
      {native_kernel_error("Paste", NativeProblem::ExceedsAdapterBufferLimits), CoreError::Kind::ValueError,
       "GPU native Paste exceeds adapter buffer limits"},
      {native_kernel_error("HSV Pad", NativeProblem::ReadbackLengthMismatch), CoreError::Kind::InternalError,
       "GPU native HSV Pad readback length mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(GpuBufferRanges, BindingEntries) {
  // There is no device buffer behind this object; only its size is set.
  GpuBuffer buffer;
  buffer.size = 64;
  auto whole = buffer_range_binding(2, buffer, BufferRange::whole());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->binding, 2u);
  EXPECT_EQ(whole->offset, 0u);
  // A whole range is passed on as WebGPU's marker for "to the end" and not as the 64 bytes of this
  // buffer.
  EXPECT_EQ(whole->size, wgpu::WHOLE_SIZE);
  // The arguments are offset and size: bytes 16 up to 48, inside the 64.
  auto part = buffer_range_binding(0, buffer, BufferRange::sized(16, 32));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->offset, 16u);
  EXPECT_EQ(part->size, 32u);
  // WebGPU does not accept a binding of size 0, so it is refused here with an error of its own.
  auto empty = buffer_range_binding(0, buffer, BufferRange::sized(0, 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(empty.error().message(), "GPU buffer binding range cannot be empty");
}

}  // namespace
