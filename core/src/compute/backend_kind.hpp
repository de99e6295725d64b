#pragma once
// BackendKind: the one-byte identifier of a compute back end. The value is
// stored in lazy image records (as a back-end lock) and in telemetry, so the
// numbering is fixed.
#include <cstdint>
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

}  // namespace mavrel::compute
