/*
 * Gives colour pixels a channel count that is part of the type, so code that starts from a
 * run-time slice ends up with a span whose length the compiler knows. The structs own their
 * samples in an array, while view and view_mut check the length and then point into the caller's
 * memory. A view therefore stays valid only as long as that memory does.
 */
#pragma once
// Colour pixel types: `Rgb` (red, green, blue) and `Rgba` (red, green, blue,
// alpha), generic over the sample type (8-bit, 16-bit or 32-bit float).
// Same shape as the grey pixel types in pixel_luma.hpp.
#include <array>
#include <cstddef>
#include <span>

#include "support/invariant.hpp"

namespace mavrel::raster {

template <class T>
struct Rgb {
  using Sample = T;
  static constexpr std::size_t CHANNELS = 3;
  static constexpr const char* WRONG_LENGTH = "Rgb expects 3 channels";

  std::array<T, CHANNELS> channels{};

  constexpr T& operator[](std::size_t i) { return channels[i]; }
  constexpr const T& operator[](std::size_t i) const { return channels[i]; }
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;

  static std::span<const T, CHANNELS> view(std::span<const T> slice) {
    invariant(slice.size() == CHANNELS, WRONG_LENGTH);
    return std::span<const T, CHANNELS>(slice.data(), CHANNELS);
  }
  static std::span<T, CHANNELS> view_mut(std::span<T> slice) {
    invariant(slice.size() == CHANNELS, WRONG_LENGTH);
    // The fixed-extent span constructor requires a matching count, so the length check has to come
    // first.
    return std::span<T, CHANNELS>(slice.data(), CHANNELS);
  }
};

template <class T>
struct Rgba {
  using Sample = T;
  static constexpr std::size_t CHANNELS = 4;
  static constexpr const char* WRONG_LENGTH = "Rgba expects 4 channels";

  // Value-initialised to zeros, so a default pixel has alpha 0, not full alpha.
  std::array<T, CHANNELS> channels{};

  // The index is not checked; i must be below CHANNELS.
  constexpr T& operator[](std::size_t i) { return channels[i]; }
  constexpr const T& operator[](std::size_t i) const { return channels[i]; }
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;

  static std::span<const T, CHANNELS> view(std::span<const T> slice) {
    invariant(slice.size() == CHANNELS, WRONG_LENGTH);
    return std::span<const T, CHANNELS>(slice.data(), CHANNELS);
  }
  static std::span<T, CHANNELS> view_mut(std::span<T> slice) {
    invariant(slice.size() == CHANNELS, WRONG_LENGTH);
    return std::span<T, CHANNELS>(slice.data(), CHANNELS);
  }
};

}  // namespace mavrel::raster
