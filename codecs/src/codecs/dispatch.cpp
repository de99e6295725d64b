// The decode dispatcher: the format's decode slot from the front end's table.
#include "codecs/dispatch.hpp"

#include "codecs/formats.hpp"
#include "codecs/unavailable.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

CodecResult<DispatchedImage> decode_dispatch(std::span<const std::uint8_t> input, ImageFormat format,
                                             LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  const FormatRow& row = format_row(format);
  // AVIF is refused by the decode operation before it reaches the dispatch.
  if (row.disabled_feature) throw InvariantFailure("decode dispatch reached for a format without a decode route");
  if (row.decode == nullptr) return std::unexpected(codec_unavailable(format, "decoding"));
  return row.decode(input, controller);
}

}  // namespace mavrel::codecs
