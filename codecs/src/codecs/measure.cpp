// Metadata byte measurement: the front-end operation over the container walks
// that each format's row names (each in its codec's measure.cpp). Every count
// is "bytes of the file" minus "bytes of image data", with saturating sums.
#include "codecs/measure.hpp"

#include <string>

#include "codecs/formats.hpp"
#include "codecs/unavailable.hpp"

namespace mavrel::codecs {

std::expected<void, CodecError> measure_metadata_bytes(std::optional<std::uint64_t> maximum,
                                                       std::span<const std::uint8_t> input, ImageFormat format,
                                                       CodecOperation operation) {
  if (!maximum) return {};
  const FormatRow& row = format_row(format);
  if (row.disabled_feature) return std::unexpected(CodecError::feature_disabled(format, row.disabled_feature));
  auto m = row.measure ? row.measure(input) : CodecResult<std::uint64_t>(std::unexpected(
                                                  codec_unavailable(format, "metadata measurement")));
  if (!m) {
    return std::unexpected(
        std::move(m).error().with_context("metadata measure").into_codec_error(format, CodecStage::Inspection));
  }
  if (*m > *maximum)
    return std::unexpected(
        CodecError::limit_exceeded(format, operation, LimitResource::MetadataBytes, *maximum, *m));
  return {};
}

}  // namespace mavrel::codecs
