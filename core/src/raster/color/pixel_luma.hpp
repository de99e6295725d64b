#pragma once
// Grey pixel types: `Luma` (grey) and `LumaA` (grey, alpha), generic over the
// sample type (8-bit, 16-bit or 32-bit float).
//
// A pixel is a small value (its channels in order). Inside a buffer a pixel is
// viewed in place as a fixed-extent span of exactly its channel count;
// `view`/`view_mut` turn a dynamic slice into such a span and treat a slice of
// any other length as a broken invariant.
#include <array>
#include <cstddef>
#include <span>

#include "support/invariant.hpp"

namespace mavrel::raster {

template <class T>
struct Luma {
  using Sample = T;
  static constexpr std::size_t CHANNELS = 1;
  static constexpr const char* WRONG_LENGTH = "Luma expects 1 channel";

  std::array<T, CHANNELS> channels{};

  constexpr T& operator[](std::size_t i) { return channels[i]; }
  constexpr const T& operator[](std::size_t i) const { return channels[i]; }
  friend constexpr bool operator==(const Luma&, const Luma&) = default;

  static std::span<const T, CHANNELS> view(std::span<const T> slice) {
    invariant(slice.size() == CHANNELS, WRONG_LENGTH);
    return std::span<const T, CHANNELS>(slice.data(), CHANNELS);
  }
  static std::span<T, CHANNELS> view_mut(std::span<T> slice) {
    invariant(slice.size() == CHANNELS, WRONG_LENGTH);
    return std::span<T, CHANNELS>(slice.data(), CHANNELS);
  }
};

template <class T>
struct LumaA {
  using Sample = T;
  static constexpr std::size_t CHANNELS = 2;
  static constexpr const char* WRONG_LENGTH = "LumaA expects 2 channels";

  std::array<T, CHANNELS> channels{};

  constexpr T& operator[](std::size_t i) { return channels[i]; }
  constexpr const T& operator[](std::size_t i) const { return channels[i]; }
  friend constexpr bool operator==(const LumaA&, const LumaA&) = default;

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
