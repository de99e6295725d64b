#pragma once
// Metadata byte measurement: an optional limit on how many bytes of an
// encoded file are not image data. The file's container is walked, every
// byte outside the image data is counted, and a count above the caller's
// maximum fails with LimitExceeded (resource MetadataBytes). Without a
// maximum nothing is read.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "codecs/error.hpp"
#include "codecs/format.hpp"

namespace mavrel::codecs {

// `operation` names the operation the limit failure is reported under
// (Inspection on the open path, StillDecode before decoding). A fault of the
// walk is labelled "metadata measure" and converted with the format and the
// stage Inspection. AVIF is refused with FeatureDisabled "avif" when a
// maximum is given. A format whose row has no walk is refused with a
// TargetUnavailable fault ("<FORMAT> metadata measurement is not available") when
// a maximum is given.
std::expected<void, CodecError> measure_metadata_bytes(std::optional<std::uint64_t> maximum,
                                                       std::span<const std::uint8_t> input, ImageFormat format,
                                                       CodecOperation operation);

}  // namespace mavrel::codecs
