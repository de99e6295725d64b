// Inspection dispatcher: the probe of the format's row, one labelling and
// conversion of their faults.
#include "codecs/inspect.hpp"

#include "codecs/formats.hpp"
#include "codecs/unavailable.hpp"

namespace mavrel::codecs {

ProbeFn probe_for_format(ImageFormat format) { return format_row(format).inspect; }

std::expected<CoreImageInfo, CodecError> inspect_image(std::span<const std::uint8_t> data, ImageFormat format) {
  const FormatRow& row = format_row(format);
  if (row.disabled_feature) return std::unexpected(CodecError::feature_disabled(format, row.disabled_feature));
  // A format whose codec this build does not contain refuses instead of
  // guessing at the header.
  auto record = row.inspect ? row.inspect(data)
                            : CodecResult<CoreImageInfo>(std::unexpected(codec_unavailable(format, "inspection")));
  if (!record) {
    return std::unexpected(
        std::move(record).error().with_context("inspect").into_codec_error(format, CodecStage::Inspection));
  }
  return std::move(*record);
}

}  // namespace mavrel::codecs
