#pragma once
// The error kind shared by every part of the WebP decoder: the container
// walk, the lossless and lossy bitstream decoders, the alpha plane and the
// animation frames. The variant names are the texts the error mapping prints
// ("WebP decoder failure: HuffmanError").
#include <cstdint>
#include <expected>
#include <string_view>

namespace mavrel::codecs::webp {

enum class WebpDecodingError : std::uint8_t {
  IoError = 0,
  WebpSignatureInvalid = 1,
  ChunkMissing = 2,
  ChunkHeaderInvalid = 3,
  InvalidAlphaPreprocessing = 4,
  InvalidCompressionMethod = 5,
  ImageTooLarge = 6,
  FrameOutsideImage = 7,
  LosslessSignatureInvalid = 8,
  VersionNumberInvalid = 9,
  InvalidColorCacheBits = 10,
  HuffmanError = 11,
  BitStreamError = 12,
  TransformError = 13,
  Vp8MagicInvalid = 14,
  ColorSpaceInvalid = 15,
  InconsistentImageSizes = 16,
  UnsupportedFeature = 17,
  InvalidChunkSize = 18,
  NoMoreFrames = 19,
};

// The variant's name, its debug form.
constexpr std::string_view webp_decoding_error_name(WebpDecodingError error) {
  constexpr std::string_view names[] = {"IoError",
                                        "WebpSignatureInvalid",
                                        "ChunkMissing",
                                        "ChunkHeaderInvalid",
                                        "InvalidAlphaPreprocessing",
                                        "InvalidCompressionMethod",
                                        "ImageTooLarge",
                                        "FrameOutsideImage",
                                        "LosslessSignatureInvalid",
                                        "VersionNumberInvalid",
                                        "InvalidColorCacheBits",
                                        "HuffmanError",
                                        "BitStreamError",
                                        "TransformError",
                                        "Vp8MagicInvalid",
                                        "ColorSpaceInvalid",
                                        "InconsistentImageSizes",
                                        "UnsupportedFeature",
                                        "InvalidChunkSize",
                                        "NoMoreFrames"};
  const auto i = static_cast<std::size_t>(error);
  return i < std::size(names) ? names[i] : std::string_view("Unknown");
}

template <class T>
using WebpResult = std::expected<T, WebpDecodingError>;

// Returns early from the enclosing function with the error of a failed result.
#define MAVREL_WEBP_TRY(expr)                                                                                         \
  do {                                                                                                                \
    if (auto mavrel_webp_result_ = (expr); !mavrel_webp_result_) return std::unexpected(mavrel_webp_result_.error()); \
  } while (0)

}  // namespace mavrel::codecs::webp
