/*
 * Carries the decoded header as plain values, so that users of a loaded face need not know the
 * byte offsets. read_fnt_header fills it, and load_windows_fnt derives the face metrics from it
 * before storing it in the face's format record.
 */
#pragma once
// The header of a Windows FNT font resource, every field in file order
// (little-endian in the file). A version 2 header has the version 3 fields 0.
#include <array>
#include <cstdint>

namespace mavrel::fontengine {

// Not an image of the file bytes: alignment may add padding, for instance after version, so it has
// to be filled field by field and not by copying memory.
struct FntHeader {
  std::uint16_t version = 0;
  std::uint32_t file_size = 0;
  std::array<std::uint8_t, 60> copyright{};
  std::uint16_t type = 0;
  std::uint16_t points = 0;
  std::uint16_t vertical_resolution = 0;
  std::uint16_t horizontal_resolution = 0;
  std::uint16_t ascent = 0;
  std::uint16_t internal_leading = 0;
  std::uint16_t external_leading = 0;
  std::uint8_t italic = 0;
  std::uint8_t underline = 0;
  std::uint8_t strike_out = 0;
  std::uint16_t weight = 0;
  std::uint8_t charset = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
  std::uint8_t pitch_and_family = 0;
  std::uint16_t avg_width = 0;
  std::uint16_t max_width = 0;
  std::uint8_t first_char = 0;
  std::uint8_t last_char = 0;
  std::uint8_t default_char = 0;
  std::uint8_t break_char = 0;
  std::uint16_t width_bytes = 0;
  std::uint32_t device_offset = 0;
  std::uint32_t face_name_offset = 0;
  std::uint32_t bits_pointer = 0;
  std::uint32_t bits_offset = 0;
  std::uint8_t reserved = 0;
  // Version 3.
  std::uint32_t flags = 0;
  std::uint16_t a_space = 0;
  std::uint16_t b_space = 0;
  std::uint16_t c_space = 0;
  std::uint32_t color_table_offset = 0;
  std::array<std::uint8_t, 16> reserved1{};
  bool operator==(const FntHeader&) const = default;
};

}  // namespace mavrel::fontengine
