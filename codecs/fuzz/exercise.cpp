// One input through the steps a user's file takes, as the core runs them
// through the codec front end:
//   open    detection, metadata measurement, inspection;
//   load    decoding (only after a successful open, as the core decodes only
//           opened files), and a second decoding that must give the same
//           outcome: the same raster and findings, or the same error;
//   verify  the structure check;
//   save    encoding the loaded raster in the same format with the save
//           defaults, then opening and loading the saved file.
// A step may fail with a codec error; what it must not do is crash, report a
// raster that contradicts its header, change between two runs, or write a
// file it cannot read back.
#include <expected>
#include <limits>
#include <string>

#include "codecs/decoded.hpp"
#include "codecs/encode.hpp"
#include "codecs/info.hpp"
#include "codecs/inspect.hpp"
#include "codecs/measure.hpp"
#include "codecs/operations.hpp"
#include "fuzz.hpp"

namespace mavrel::codecs::fuzz {
namespace {

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Why two outcomes of decoding the same bytes differ, or empty.
std::string outcome_difference(const DecodeOutcome& a, const DecodeOutcome& b) {
  if (a.kind() != b.kind()) return "the outcome kind differs";
  if (!a.ok()) return a.error() == b.error() ? "" : "the error differs: " + a.error().debug() + " / " + b.error().debug();
  if (a.kind() == DecodeOutcome::Kind::DecodedConsumed && a.consumed() != b.consumed()) {
    return "the consumed length differs";
  }
  if (!(a.diagnostics() == b.diagnostics())) return "the findings differ";
  if (a.image().pixels != b.image().pixels) return "the pixels differ";
  if (!(a.image() == b.image())) return "the raster's fields differ";
  return "";
}

std::string palette_text(const std::optional<IndexedPalette>& p) {
  return p ? std::to_string(p->entry_count()) + " entries, " + std::to_string(p->alpha.size()) + " alpha" : "none";
}

// How a reopened raster differs from the one saved, or empty.
std::string raster_difference(const DecodedImage& saved, const DecodedImage& reopened) {
  if (saved.layout != reopened.layout) {
    return "layout " + std::string(layout_name(saved.layout)) + " became " + std::string(layout_name(reopened.layout));
  }
  // A raster saved without a palette gets the writer's (all black for PNG).
  if (saved.palette && saved.palette != reopened.palette) {
    return "palette " + palette_text(saved.palette) + " became " + palette_text(reopened.palette);
  }
  const std::size_t n = std::min(saved.pixels.size(), reopened.pixels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (saved.pixels[i] != reopened.pixels[i]) {
      return "byte " + std::to_string(i) + " was " + std::to_string(saved.pixels[i]) + ", is " +
             std::to_string(reopened.pixels[i]);
    }
  }
  if (saved.pixels.size() != reopened.pixels.size()) return "the pixel byte count differs";
  return "";
}

struct Opened {
  ImageFormat format = ImageFormat::Png;
  CoreImageInfo info;
};

// The opened file, or why it did not open. The metadata measure runs only
// under a caller's maximum; it runs here under the largest one so that the
// format's measure walks every input, and the file opens whatever it says,
// as it does for a caller without a maximum.
std::expected<Opened, std::string> open(std::span<const std::uint8_t> input) {
  const auto detected = detect_format(input);
  if (!detected) return std::unexpected("not detected: " + detected.error().debug());
  (void)measure_metadata_bytes(std::numeric_limits<std::uint64_t>::max(), input, *detected, CodecOperation::Inspection);
  auto info = inspect_image(input, *detected);
  if (!info) return std::unexpected("inspection: " + info.error().debug());
  return Opened{info->format, std::move(*info)};
}

// The raster agrees with the header the file was opened with.
void check_against_header(const CoreImageInfo& info, const DecodedImage& image, const char* what,
                          std::vector<std::string>& findings) {
  if (auto valid = validate_decoded_raster(image); !valid) {
    findings.push_back(std::string(what) + ": an invalid raster: " + valid.error().fmt());
  }
  if (!info.animated && (image.width != info.width || image.height != info.height)) {
    findings.push_back(std::string(what) + ": the raster is " + size_text(image.width, image.height) +
                       ", the header said " + size_text(info.width, info.height));
  }
  if (image.layout != info.layout) {
    findings.push_back(std::string(what) + ": the raster's layout is " + std::string(layout_name(image.layout)) +
                       ", the header said " + std::string(layout_name(info.layout)));
  }
}

void save_and_reopen(const FuzzTarget& target, ImageFormat format, const DecodedImage& image, ExerciseReport& report) {
  auto saved = encode_with_defaults(image, format);
  if (!saved) {
    // A raster the format's writer does not take (the save path converts
    // such images first) is no fault; any other failure is.
    if (saved.error().kind() != CodecError::Kind::Unsupported) {
      report.findings.push_back("save failed: " + saved.error().debug());
    } else {
      report.save_refused = true;
      report.refusal = "save: " + saved.error().debug();
    }
    return;
  }
  report.saved = true;
  const auto reopened = open(*saved);
  if (!reopened) {
    report.findings.push_back("the saved file does not open: " + reopened.error());
    return;
  }
  const DecodeOutcome reloaded = decode_image(*saved, reopened->format, std::nullopt);
  if (!reloaded.ok()) {
    report.findings.push_back("the saved file does not load: " + reloaded.error().debug());
    return;
  }
  const DecodedImage& again = reloaded.image();
  check_against_header(reopened->info, again, "reopened", report.findings);
  if (again.width != image.width || again.height != image.height) {
    report.findings.push_back("the saved file is " + size_text(again.width, again.height) + ", saved from " +
                              size_text(image.width, image.height));
  } else if (target.lossless) {
    DecodedImage expected = image;
    if (target.as_written != nullptr) target.as_written(expected);
    if (const std::string why = raster_difference(expected, again); !why.empty()) {
      report.findings.push_back("the saved file holds other pixels than it was saved from: " + why);
    }
  }
}

}  // namespace

ExerciseReport exercise(const FuzzTarget& target, std::span<const std::uint8_t> input, const ExerciseLimits& limits) {
  ExerciseReport report;
  const auto opened = open(input);
  if (!opened) {
    report.refusal = opened.error();
    // Verification runs on files that do not open, too (it never decodes).
    if (const auto detected = detect_format(input)) (void)verify_image(input, *detected);
    return report;
  }
  report.opened = true;
  const ImageFormat format = opened->format;
  (void)verify_image(input, format);
  if (std::uint64_t{opened->info.width} * opened->info.height > limits.max_pixels) return report;

  const DecodeOutcome first = decode_image(input, format, std::nullopt);
  const DecodeOutcome second = decode_image(input, format, std::nullopt);
  if (const std::string why = outcome_difference(first, second); !why.empty()) {
    report.findings.push_back("a second load differs from the first: " + why);
  }
  if (!first.ok()) {
    report.refusal = "load: " + first.error().debug();
    if (target.load_may_fail != nullptr && !target.load_may_fail(first.error())) {
      report.findings.push_back("the file opens but its header fails to load: " + first.error().debug());
    }
  }
  if (first.ok()) {
    report.loaded = true;
    check_against_header(opened->info, first.image(), "loaded", report.findings);
    // WebP reports the end its RIFF header declares, which a short file
    // does not reach.
    if (first.kind() == DecodeOutcome::Kind::DecodedConsumed && first.consumed() > input.size() &&
        format != ImageFormat::WebP) {
      report.findings.push_back("the image claims more bytes than the input holds");
    }
    if (target.savable && format == target.format) save_and_reopen(target, format, first.image(), report);
  }
  if (target.exercise_more != nullptr) target.exercise_more(input, report.findings);
  return report;
}

}  // namespace mavrel::codecs::fuzz
