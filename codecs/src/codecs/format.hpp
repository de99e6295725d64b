#pragma once
// Detection of an image file format from the leading bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "support/image_format.hpp"

namespace mavrel::codecs {

class CodecError;

// The format whose signature the input begins with, or UnknownFormat.
std::expected<ImageFormat, CodecError> detect_format(std::span<const std::uint8_t> input);

// `brands` are the bytes of a file-type box from its byte 16 to its end.
bool has_avif_brand(std::span<const std::uint8_t> brands);

}  // namespace mavrel::codecs
