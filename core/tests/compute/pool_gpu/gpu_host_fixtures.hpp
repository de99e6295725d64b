/*
 * Builds small images from exact bit patterns and reads them back, so that tests can compare
 * samples as integers rather than as rounded values. Float input is turned into 32-bit words and
 * shares the word path into RGBA storage, while 16-bit grey goes straight into its own buffer.
 * Both paths throw when the buffer type refuses the sample count for the given size, so a mistyped
 * fixture stops the test early.
 */
#pragma once
// Images and records shared by the tests of the GPU back end's host side.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "compute/op.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace gpu_host_test {

using mavrel::raster::DynamicImage;

// An ImageRgba8 w × h whose pixel i holds word i of `words` (little-endian):
// the storage of "F" and "I" images.
inline DynamicImage word_image(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& words) {
  // Sized from the words rather than from w × h, so a mismatch reaches from_raw and is refused
  // there.
  mavrel::raster::Samples<std::uint8_t> bytes = mavrel::raster::zeroed_samples<std::uint8_t>(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Shifting fixes the byte order whatever the host's: 0x04030201 is stored as 01 02 03 04.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  auto buffer = mavrel::raster::Rgba8Buffer::from_raw(w, h, std::move(bytes));
  if (!buffer) throw std::runtime_error("word image of the wrong length");
  return DynamicImage(std::move(*buffer));
}

// The bit cast keeps each pattern intact, negative zero and NaN payloads included; 1.0f becomes
// 0x3F800000, stored as 00 00 80 3F.
inline DynamicImage float_image(std::uint32_t w, std::uint32_t h, const std::vector<float>& samples) {
  std::vector<std::uint32_t> words(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) words[i] = std::bit_cast<std::uint32_t>(samples[i]);
  return word_image(w, h, words);
}

inline DynamicImage luma16_image(std::uint32_t w, std::uint32_t h, const std::vector<std::uint16_t>& samples) {
  mavrel::raster::Samples<std::uint16_t> s = mavrel::raster::zeroed_samples<std::uint16_t>(samples.size());
  std::copy(samples.begin(), samples.end(), s.begin());
  auto buffer = mavrel::raster::L16Buffer::from_raw(w, h, std::move(s));
  if (!buffer) throw std::runtime_error("16-bit image of the wrong length");
  return DynamicImage(std::move(*buffer));
}

// Reads in the host's byte order, so it undoes word_image on a little-endian host. The division
// drops one to three trailing bytes, and 16-bit grey comes back as two samples a word.
inline std::vector<std::uint32_t> words_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  std::vector<std::uint32_t> words(b.size() / 4);
  std::memcpy(words.data(), b.data(), words.size() * 4);
  return words;
}

// The elements of any vector in a plain std::vector.
template <class V>
std::vector<typename V::value_type> plain(const V& v) {
  return {v.begin(), v.end()};
}

inline mavrel::compute::SharedF64Array shared_values(std::vector<double> v) {
  return std::make_shared<const std::vector<double>>(std::move(v));
}

inline mavrel::compute::ImageOp transform_op(mavrel::compute::TransformMethod method, mavrel::compute::ResampleFilter f,
                                             std::uint32_t w, std::uint32_t h, std::vector<double> data,
                                             std::uint8_t fill_flag = 0) {
  mavrel::compute::ImageOp::Transform t;
  t.resample = f;
  t.method = method;
  t.fillcolor = 0;
  t.fill = fill_flag;
  t.width = w;
  t.height = h;
  t.data = shared_values(std::move(data));
  return mavrel::compute::ImageOp(t);
}

}  // namespace gpu_host_test
