#pragma once
// BackendKind: the one-byte identifier of a compute back end. The value is
// stored in lazy image records (as a back-end lock) and in telemetry, so the
// numbering is fixed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/invariant.hpp"

namespace mavrel::compute {

enum class BackendKind : std::uint8_t {
  Cpu = 0,
  Gpu = 1,
  Simd = 2,
};

// The name used in messages ("Backend Gpu not available").
constexpr std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Cpu:
      return "Cpu";
    case BackendKind::Gpu:
      return "Gpu";
    case BackendKind::Simd:
      return "Simd";
  }
  throw InvariantFailure("BackendKind value out of range");
}

// The lower-cased name that Python callers see ("cpu", "gpu", "simd").
constexpr std::string_view backend_kind_lower_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Cpu:
      return "cpu";
    case BackendKind::Gpu:
      return "gpu";
    case BackendKind::Simd:
      return "simd";
  }
  throw InvariantFailure("BackendKind value out of range");
}

// The name in the router's messages ("GPU does not support Invert").
constexpr std::string_view backend_kind_upper_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Cpu:
      return "CPU";
    case BackendKind::Gpu:
      return "GPU";
    case BackendKind::Simd:
      return "SIMD";
  }
  throw InvariantFailure("BackendKind value out of range");
}

// The kind named by `text`, in any letter case: "cpu", "gpu", "simd"; none
// (the byte 3, "unknown") for any other text, the empty text included.
//
// Names are compared after lower-casing. Only ASCII letters need folding: no
// other character lower-cases to one of the ASCII letters these three names
// use (U+0130 becomes "i" followed by U+0307, the Kelvin sign "k"), so full
// Unicode lower-casing gives the same answers.
constexpr std::optional<BackendKind> parse_backend_name(std::string_view text) {
  const auto equals_folded = [text](std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (equals_folded("cpu")) return BackendKind::Cpu;
  if (equals_folded("gpu")) return BackendKind::Gpu;
  if (equals_folded("simd")) return BackendKind::Simd;
  return std::nullopt;
}

}  // namespace mavrel::compute
