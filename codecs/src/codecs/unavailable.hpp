#pragma once
// The refusal of a codec slot whose codec this build does not contain: a
// `TargetUnavailable` fault "<FORMAT> <work> is not available" ("GIF decoding
// is not available"). The operation that meets it labels and converts it like
// any other fault, so it surfaces as an `Unsupported` error with the reason
// `TargetUnavailable`. Nothing guesses at a format it cannot read.
#include <string>
#include <string_view>

#include "codecs/error.hpp"
#include "codecs/formats.hpp"

namespace mavrel::codecs {

// The format as codec messages name it ("JPEG", "PNG", "GIF", "BMP", "WebP",
// "TIFF", "ICO", "AVIF").
inline std::string_view codec_message_name(ImageFormat format) {
  const char* name = format_row(format).message_name;
  return name ? std::string_view(name) : format_upper_name(format);
}

inline CodecFault codec_unavailable(ImageFormat format, std::string_view work) {
  std::string message(codec_message_name(format));
  message.append(" ").append(work).append(" is not available");
  return CodecFault::target_unavailable(std::move(message));
}

}  // namespace mavrel::codecs
