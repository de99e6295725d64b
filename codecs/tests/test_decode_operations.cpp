/*
 * Tests the still-image entry points: decode_dispatch, decode_image and decode_detected,
 * verify_image, and the closures that run a decode or a verification once. The dispatch returns
 * low-level faults and findings; decode_image turns them into a DecodeOutcome, adding a stage and
 * a finding for trailing input. A work budget limits the number of checkpoints a decode may pass,
 * and several tests expect exact counts, so adding or moving a poll in a decoder changes their
 * results. Inputs come from support helpers, from hand-written bytes or from cjpeg, whose checks
 * are skipped when it is not installed.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "codecs/dispatch.hpp"
#include "codecs/operations.hpp"
#include "frontend_test_support.hpp"
#include "support/invariant.hpp"

using namespace mavrel::codecs;
using frontendtest::Bytes;

namespace {

// AVIF is left out because it is refused before any decoding; its own tests cover that.
constexpr ImageFormat ALL_DECODABLE[] = {ImageFormat::Jpeg, ImageFormat::Png,  ImageFormat::Gif, ImageFormat::Bmp,
                                         ImageFormat::WebP, ImageFormat::Tiff, ImageFormat::Ico};

// The file is taken by value, so the caller's copy keeps its length and can still serve as the
// expected consumed length.
Bytes with_trailing(Bytes file, std::size_t n) {
  file.insert(file.end(), n, 0x5A);
  return file;
}

// The smallest work budget under which the decode succeeds.
std::uint64_t minimal_decode_budget(const Bytes& file, ImageFormat format) {
  // Counting up from zero makes the first success the minimum, at the price of one decode attempt
  // per budget tried. Keep the files passed in small.
  for (std::uint64_t budget = 0; budget < 100'000; ++budget) {
    if (decode_image(file, format, budget).ok()) return budget;
  }
  // Records the failure without stopping the test, so the caller goes on with a budget of 0.
  ADD_FAILURE() << "no budget below 100000 decodes the file";
  return 0;
}

}  // namespace

// ------------------------------------------------------------ decode dispatch

TEST(DecodeDispatch, PngReportsItsConsumedLengthAndFindings) {
  const Bytes file = frontendtest::rgb_png(5, 3);
  auto got = decode_dispatch(with_trailing(file, 7), ImageFormat::Png, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->consumed, file.size());
  // The seven extra bytes bring no finding at this level. Reporting trailing input is
  // decode_image's part; the dispatch just gives the consumed length.
  EXPECT_TRUE(got->diagnostics.empty());
  EXPECT_EQ(got->image.width, 5u);
  EXPECT_EQ(got->image.height, 3u);
  EXPECT_EQ(got->image.layout, PixelLayout::Rgb8);
  EXPECT_EQ(got->image.pixels, frontendtest::rgb_png_pixels(5, 3));

  // A damaged IDAT CRC is a finding of the PNG reader, passed on without a stage.
  Bytes damaged = file;
  // An IEND chunk without payload is 12 bytes, and the CRC of the chunk before it takes the 4
  // bytes ahead of that. This relies on the IDAT being the last chunk before IEND.
  const std::size_t idat_crc = file.size() - 12 - 4;  // the 4 CRC bytes just before IEND
  damaged[idat_crc] ^= 0xFF;
  auto noted = decode_dispatch(damaged, ImageFormat::Png, nullptr);
  ASSERT_TRUE(noted.has_value()) << noted.error().debug();
  ASSERT_EQ(noted->diagnostics.size(), 1u);
  EXPECT_EQ(noted->diagnostics[0].format, ImageFormat::Png);
  EXPECT_FALSE(noted->diagnostics[0].stage.has_value());
}

TEST(DecodeDispatch, CancelledOnTheFirstPollForEveryFormat) {
  for (ImageFormat format : ALL_DECODABLE) {
    // The largest 64-bit value stands for no budget, so cancellation is the one thing that can
    // stop these decodes through the controller.
    auto controller =
        LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    controller->cancel();
    // PNG bytes go to every decoder on purpose. The poll has to come before the content is looked
    // at, or the other formats could report a malformed file instead of the cancellation.
    auto got = decode_dispatch(frontendtest::rgb_png(2, 2), format, &*controller);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CodecFault::Kind::Cancelled) << format_name(format);
    // A poll that finds the cancel flag set stops before counting itself as work.
    EXPECT_EQ(controller->counter(), 0u);
  }
}

TEST(DecodeDispatch, ProgressCallableCancelsAtTheEntryPoll) {
  auto controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
  // Returning true asks for cancellation. The first poll is already counted when the callable
  // runs, so it sees 1 and not 0.
  controller->set_progress([](std::uint64_t counter) { return counter == 1; });
  auto got = decode_dispatch(frontendtest::rgb_png(2, 2), ImageFormat::Png, &*controller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::Cancelled);
}

// Every format has a decoder; AVIF is refused before the dispatch.
TEST(DecodeDispatch, AvifNeverReachesTheDispatch) {
  // Reaching the dispatch with AVIF is a caller's mistake, so it throws instead of returning a
  // fault. Callers must filter the format out first.
  EXPECT_THROW((void)decode_dispatch(Bytes{}, ImageFormat::Avif, nullptr), mavrel::InvariantFailure);
}

TEST(DecodeDispatch, RequireTagValues) {
  auto present = require_tag_values<std::uint32_t>(std::vector<std::uint32_t>{4, 5}, "TIFF is missing StripOffsets");
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, (std::vector<std::uint32_t>{4, 5}));
  // nullopt carries no element type, so the template argument has to be spelled out. An absent tag
  // becomes a malformed fault with the caller's message.
  auto missing = require_tag_values<std::uint32_t>(std::nullopt, "TIFF is missing StripOffsets");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(missing.error().message(), "TIFF is missing StripOffsets");
}

// ------------------------------------------------------------ decode_image

TEST(DecodeImage, WorkBudgetOfThree) {
  // The dispatch's entry poll, the PNG reader's entry and its first chunk
  // pass; the fourth checkpoint fails, and keeps failing the same way.
  auto got = decode_image(frontendtest::rgb_png(4, 4), ImageFormat::Png, 3);
  ASSERT_EQ(got.kind(), DecodeOutcome::Kind::Failed);
  const CodecError& e = got.error();
  EXPECT_EQ(e.kind(), CodecError::Kind::LimitExceeded);
  EXPECT_EQ(e.operation(), CodecOperation::StillDecode);
  EXPECT_EQ(e.resource(), LimitResource::DecodeWorkUnits);
  // The checkpoint that breaks the limit is included in the observed count, so observed is maximum
  // + 1: three pass and the fourth is reported.
  EXPECT_EQ(e.maximum(), 3u);
  EXPECT_EQ(e.observed(), 4u);
  EXPECT_EQ(e.fmt(), "Png StillDecode exceeded DecodeWorkUnits limit: observed 4, maximum 3");
}

TEST(DecodeImage, BudgetBoundaryAndNoBudget) {
  const Bytes file = frontendtest::rgb_png(6, 5);
  const std::uint64_t b = minimal_decode_budget(file, ImageFormat::Png);
  // Agrees with the budget of three failing above, and keeps b - 1 from wrapping below zero.
  ASSERT_GT(b, 3u);
  // One unit less must fail at checkpoint b itself. If b were 20, a budget of 19 would report
  // observed 20, maximum 19.
  auto short_by_one = decode_image(file, ImageFormat::Png, b - 1);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error().fmt(), "Png StillDecode exceeded DecodeWorkUnits limit: observed " +
                                            std::to_string(b) + ", maximum " + std::to_string(b - 1));
  // 2^64 - 1 means a controller without budget; no budget means none at all.
  EXPECT_TRUE(decode_image(file, ImageFormat::Png, std::numeric_limits<std::uint64_t>::max()).ok());
  auto plain = decode_image(file, ImageFormat::Png, std::nullopt);
  ASSERT_TRUE(plain.ok());
  // A budget may stop a decode but must not alter its result, so the pixels are the same with and
  // without one.
  EXPECT_EQ(plain.image().pixels, decode_image(file, ImageFormat::Png, b).image().pixels);
}

TEST(DecodeImage, ZeroBudgetFailsAtTheFirstPollForEveryFormat) {
  for (ImageFormat format : ALL_DECODABLE) {
    // The input is empty, so a decoder that looked at its data before polling could report a
    // different error than the limit.
    auto got = decode_image(Bytes{}, format, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().fmt(),
              std::string(format_name(format)) + " StillDecode exceeded DecodeWorkUnits limit: observed 1, maximum 0");
  }
}

TEST(DecodeImage, AvifFailsAtOnceEvenWithABudget) {
  // A budget of 0 fails the first poll for the decodable formats. Getting FeatureDisabled here as
  // well shows that the format is refused before the budget is applied.
  for (std::optional<std::uint64_t> budget : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    auto got = decode_image(frontendtest::rgb_png(1, 1), ImageFormat::Avif, budget);
    ASSERT_EQ(got.kind(), DecodeOutcome::Kind::Failed);
    EXPECT_EQ(got.error().kind(), CodecError::Kind::FeatureDisabled);
    EXPECT_EQ(got.error().fmt(), "codec feature `avif` is disabled for Avif");
  }
}

TEST(DecodeImage, PngConsumedLengthAndTrailingInput) {
  const Bytes file = frontendtest::rgb_png(3, 2);
  auto exact = decode_image(file, ImageFormat::Png, std::nullopt);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful outcome.
  ASSERT_EQ(exact.kind(), DecodeOutcome::Kind::DecodedConsumed) << exact.error().fmt();
  EXPECT_EQ(exact.consumed(), file.size());
  EXPECT_EQ(exact.format(), ImageFormat::Png);
  EXPECT_TRUE(exact.diagnostics().empty());

  auto trailing = decode_image(with_trailing(file, 20), ImageFormat::Png, std::nullopt);
  ASSERT_EQ(trailing.kind(), DecodeOutcome::Kind::DecodedConsumed);
  EXPECT_EQ(trailing.consumed(), file.size());
  ASSERT_EQ(trailing.diagnostics().size(), 1u);
  // The first value equals the consumed length, so the finding points at the first byte after the
  // image and not at the end of the input.
  const CodecDiagnostic want{file.size(), "trailing_input", 2, CodecStage::StillDecode, ImageFormat::Png};
  EXPECT_EQ(trailing.diagnostics()[0], want);
  EXPECT_EQ(trailing.image().pixels, frontendtest::rgb_png_pixels(3, 2));
}

TEST(DecodeImage, DecoderFindingsGetTheDecodeStage) {
  Bytes damaged = frontendtest::rgb_png(2, 2);
  // Counted from the end: 12 bytes of IEND plus the 4 CRC bytes before it.
  damaged[damaged.size() - 16] ^= 0xFF;  // the IDAT CRC
  auto got = decode_image(damaged, ImageFormat::Png, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().fmt();
  ASSERT_EQ(got.diagnostics().size(), 1u);
  // The dispatch leaves the stage of a reader's finding empty; decode_image fills it in.
  EXPECT_EQ(got.diagnostics()[0].stage, CodecStage::StillDecode);
  EXPECT_EQ(got.diagnostics()[0].category, 0);
}

TEST(DecodeImage, FaultsAreLabelledAndConverted) {
  Bytes bad = frontendtest::rgb_png(2, 2);
  // The IHDR chunk starts at 8 and its 13-byte payload ends at 29, so its CRC is bytes 29 to 32.
  // Being ahead of the first IDAT, the damage is fatal and not a finding.
  bad[30] ^= 0xFF;  // the IHDR CRC
  auto png = decode_image(bad, ImageFormat::Png, std::nullopt);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().kind(), CodecError::Kind::Malformed);
  EXPECT_EQ(png.error().stage(), CodecStage::StillDecode);
  EXPECT_EQ(png.error().format(), ImageFormat::Png);
  // rfind with position 0 can match at the very start alone, which makes this a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(png.error().fmt().rfind("malformed Png image data: decode: ", 0), 0u) << png.error().fmt();

  // A WebP container cut inside its RIFF header needs more data.
  auto webp = decode_image(Bytes{'R', 'I', 'F', 'F'}, ImageFormat::WebP, std::nullopt);
  ASSERT_FALSE(webp.ok());
  EXPECT_EQ(webp.error().kind(), CodecError::Kind::Malformed);
  EXPECT_EQ(webp.error().fmt(), "malformed WebP image data: decode: WebP decoder failure: IoError");
}

TEST(DecodeDetected, UnknownBytes) {
  // A lone 'B' is just half of the BMP signature "BM" and must not be enough to detect the format.
  for (const Bytes& data : {Bytes{}, Bytes{'B'}, Bytes{0x12, 0x34, 0x56, 0x78, 0x9A}}) {
    auto got = decode_detected(data);
    ASSERT_EQ(got.kind(), DecodeOutcome::Kind::Failed);
    EXPECT_EQ(got.error().kind(), CodecError::Kind::UnknownFormat);
    EXPECT_EQ(got.error().fmt(), "unknown image format");
  }
}

TEST(DecodeDetected, DetectsAndDecodes) {
  const Bytes file = frontendtest::rgb_png(4, 1);
  auto got = decode_detected(with_trailing(file, 1));
  ASSERT_EQ(got.kind(), DecodeOutcome::Kind::DecodedConsumed) << got.error().fmt();
  EXPECT_EQ(got.format(), ImageFormat::Png);
  EXPECT_EQ(got.consumed(), file.size());
  ASSERT_EQ(got.diagnostics().size(), 1u);
  EXPECT_STREQ(got.diagnostics()[0].identity, "trailing_input");
}

TEST(DecodeImage, CjpegFilesDecodeWithTheirConsumedLength) {
  // GTEST_SKIP leaves the test function at once, so nothing after this line runs without cjpeg.
  if (!frontendtest::have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  struct Case {
    std::uint32_t w, h;
    int channels;
    const char* options;
    PixelLayout layout;
  };
  // None of these sides is a multiple of 8, so the expected sizes hold only if the decoder crops
  // the padded blocks to the real picture.
  for (const Case& c : {Case{21, 13, 3, "", PixelLayout::Rgb8}, Case{9, 30, 1, "-grayscale", PixelLayout::L8},
                        Case{17, 17, 3, "-progressive", PixelLayout::Rgb8}}) {
    SCOPED_TRACE(c.options);
    auto file = frontendtest::cjpeg(c.w, c.h, c.channels, c.options);
    ASSERT_TRUE(file.has_value());
    auto got = decode_image(with_trailing(*file, 5), ImageFormat::Jpeg, std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().fmt();
    EXPECT_EQ(got.kind(), DecodeOutcome::Kind::DecodedConsumed);
    EXPECT_EQ(got.consumed(), file->size());
    EXPECT_EQ(got.image().width, c.w);
    EXPECT_EQ(got.image().height, c.h);
    EXPECT_EQ(got.image().layout, c.layout);
    ASSERT_EQ(got.diagnostics().size(), 1u);
    const CodecDiagnostic want{file->size(), "trailing_input", 2, CodecStage::StillDecode, ImageFormat::Jpeg};
    EXPECT_EQ(got.diagnostics()[0], want);
  }
}

TEST(DecodeImage, CjpegWorkBudgetOfThree) {
  if (!frontendtest::have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  auto file = frontendtest::cjpeg(16, 16, 3);
  ASSERT_TRUE(file.has_value());
  // Dispatch entry, route entry and the poll after the marker parse pass;
  // the poll before the baseline geometry is the fourth.
  auto got = decode_image(*file, ImageFormat::Jpeg, 3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().fmt(), "Jpeg StillDecode exceeded DecodeWorkUnits limit: observed 4, maximum 3");
  EXPECT_TRUE(decode_image(*file, ImageFormat::Jpeg, minimal_decode_budget(*file, ImageFormat::Jpeg)).ok());

  // One restart segment per MCU row: a poll at the start of each of the 16.
  auto segmented = frontendtest::cjpeg(16, 128, 3, "-restart 1");
  ASSERT_TRUE(segmented.has_value());
  // Ten units carry the decode past the fourth checkpoint, where the first file stopped, and the
  // eleventh poll fails.
  auto ten = decode_image(*segmented, ImageFormat::Jpeg, 10);
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error().fmt(), "Jpeg StillDecode exceeded DecodeWorkUnits limit: observed 11, maximum 10");
}

// ------------------------------------------------------------ verify_image

TEST(VerifyImage, FormatsCheckedWithoutReading) {
  // For these formats empty input and 100 bytes of filler both pass, so a successful verification
  // does not mean that the file can be decoded.
  for (ImageFormat format : {ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::Tiff, ImageFormat::Ico}) {
    EXPECT_TRUE(verify_image(Bytes{}, format).has_value());
    EXPECT_TRUE(verify_image(Bytes(100, 0xEE), format).has_value());
  }
}

TEST(VerifyImage, PngCases) {
  const Bytes good = frontendtest::rgb_png(3, 3);
  // Needed before the iterator arithmetic below: begin() + 33 must lie inside the file. The first
  // 33 bytes are the signature (8) and the IHDR chunk (25).
  ASSERT_GT(good.size(), 33u);
  EXPECT_TRUE(verify_image(good, ImageFormat::Png).has_value());
  // Bytes after IEND are not read.
  EXPECT_TRUE(verify_image(with_trailing(good, 3), ImageFormat::Png).has_value());

  const Bytes head(good.begin(), good.begin() + 33);
  Bytes bad_idat = good;
  bad_idat[good.size() - 16] ^= 0xFF;
  // The walk stops at IEND, so the IDAT placed after it does not count as image data.
  const Bytes iend_first = pngtest::cat({head, pngtest::iend(), pngtest::chunk("IDAT", {1, 2})});
  const Bytes bad_ancillary = pngtest::cat(
      {head, pngtest::chunk("tEXt", pngtest::bytes_of("a\0b"), true), Bytes(good.begin() + 33, good.end())});

  struct Case {
    const char* name;
    Bytes data;
    const char* text;
    // Set when a chunk could not be read. Faults about a missing chunk concern the whole file and
    // carry no location.
    std::optional<std::uint64_t> offset;
  };
  // The walk starts at 33 whatever the input length, so the 30-byte file, cut inside the IHDR CRC,
  // is reported at 33. Unlike decoding, verification rejects a bad IDAT CRC. Dropping 2 of the
  // last 4 bytes cuts the CRC of IEND, which starts 12 bytes before the end.
  const Case cases[] = {
      {"33 bytes", head, "malformed Png image data: verify: PNG is missing its IEND chunk", std::nullopt},
      {"30 bytes", Bytes(good.begin(), good.begin() + 30),
       "malformed Png image data: verify: PNG chunk length is truncated", 33},
      {"IEND before IDAT", iend_first, "malformed Png image data: verify: PNG contains no image-data chunk",
       std::nullopt},
      {"bad IDAT CRC", bad_idat, "malformed Png image data: verify: PNG chunk CRC does not match", 33},
      {"bad CRC before IDAT", bad_ancillary, "malformed Png image data: verify: PNG chunk CRC does not match", 33},
      {"cut inside IEND", Bytes(good.begin(), good.end() - 2),
       "malformed Png image data: verify: PNG chunk CRC is truncated", good.size() - 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_image(c.data, ImageFormat::Png);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().fmt(), c.text);
    EXPECT_EQ(got.error().stage(), CodecStage::Verification);
    EXPECT_EQ(got.error().offset(), c.offset);
    if (c.offset) {
      EXPECT_STREQ(got.error().identity(), "png_chunk");
    }
  }
}

TEST(VerifyImage, JpegUsesTheMarkerWalk) {
  // The end marker FF D9 directly follows the start marker FF D8, so the walk finishes without
  // having met a scan.
  auto eoi = verify_image(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, ImageFormat::Jpeg);
  ASSERT_FALSE(eoi.has_value());
  EXPECT_EQ(eoi.error().fmt(), "malformed Jpeg image data: verify: JPEG reached EOI or TEM before a scan");
  EXPECT_EQ(eoi.error().stage(), CodecStage::Verification);
  // The walk alone: a scan without a frame header verifies.
  EXPECT_TRUE(verify_image(Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}, ImageFormat::Jpeg).has_value());

  // The hand-written cases above come first so that they run even where cjpeg is absent.
  if (!frontendtest::have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  for (const char* options : {"", "-progressive", "-grayscale -restart 1"}) {
    auto file = frontendtest::cjpeg(12, 20, 3, options);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(verify_image(*file, ImageFormat::Jpeg).has_value()) << options;
    // Forty bytes end among the header segments, before a scan is reached, so the walk has to fail
    // for all three kinds of file.
    auto cut = verify_image(Bytes(file->begin(), file->begin() + 40), ImageFormat::Jpeg);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), CodecError::Kind::Malformed);
  }
}

TEST(VerifyImage, AvifAndWebP) {
  // The refusal does not depend on the data: empty input passes for GIF or BMP but is an error
  // here.
  auto avif = verify_image(Bytes{}, ImageFormat::Avif);
  ASSERT_FALSE(avif.has_value());
  EXPECT_EQ(avif.error().fmt(), "codec feature `avif` is disabled for Avif");
  // WebP verification is the container validation.
  auto webp = verify_image(Bytes(32, 0), ImageFormat::WebP);
  ASSERT_FALSE(webp.has_value());
  EXPECT_EQ(webp.error().kind(), CodecError::Kind::Malformed);
  EXPECT_EQ(webp.error().stage(), CodecStage::Verification);
  EXPECT_EQ(webp.error().fmt(), "malformed WebP image data: verify: WebP decoder failure: ChunkHeaderInvalid");
}

// ------------------------------------------------------------ run-once closures

TEST(CachedClosures, RunOnceOverTheCapturedFile) {
  auto bytes = std::make_shared<const Bytes>(frontendtest::rgb_png(2, 3));
  CachedDecodeClosure decode = cached_decode_closure(bytes, ImageFormat::Png);
  CachedVerifyClosure verify = cached_verify_closure(bytes, ImageFormat::Png);
  // One reference belongs to the test and one to each closure, so the file is shared and not
  // copied.
  EXPECT_EQ(bytes.use_count(), 3);

  const DecodeOutcome outcome = decode();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.image().pixels, frontendtest::rgb_png_pixels(2, 3));
  EXPECT_TRUE(verify().has_value());
  // Running released the captured bytes.
  EXPECT_EQ(bytes.use_count(), 1);

  // A second call throws instead of decoding again, so callers have to keep the first result.
  EXPECT_THROW((void)decode(), mavrel::InvariantFailure);
  EXPECT_THROW((void)verify(), mavrel::InvariantFailure);
}

TEST(CachedClosures, StoredErrorsComeBackAsClones) {
  // Four bytes end before the walk's start at 33. The reader's request for more input comes out of
  // the conversion as a malformed-file error.
  auto bytes = std::make_shared<const Bytes>(Bytes{0x89, 'P', 'N', 'G'});
  const std::expected<void, CodecError> stored = cached_verify_closure(bytes, ImageFormat::Png)();
  ASSERT_FALSE(stored.has_value());
  // clone() works on the const stored error and leaves it in place, so one cached failure can be
  // handed out repeatedly.
  const CodecError first = stored.error().clone();
  const CodecError second = stored.error().clone();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.fmt(), "malformed Png image data: verify: PNG chunk length is truncated");
}
