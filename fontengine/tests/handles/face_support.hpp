#pragma once
// Faces for the face layer's tests: opened from made or system fonts through
// open_face, and face cores assembled by hand from parsed tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../font_files.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/handles/face.hpp"

namespace mavrel::fontengine::testing {

inline SharedBytes shared_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A face of the bytes (fails the test on an error code).
inline FontFace open_test_face(std::vector<std::uint8_t> bytes, std::uint32_t face_index = 0) {
  auto face = open_face(FontLibrary{}, shared_bytes(std::move(bytes)), face_index, 0.0f);
  EXPECT_TRUE(face.has_value()) << "open_face code " << (face ? 0u : face.error());
  return face ? std::move(*face) : FontFace{};
}

inline FontFace open_system_face(const std::string& rel, std::uint32_t face_index = 0) {
  return open_test_face(system_font(rel), face_index);
}

// A core around hand-made tables (format Sfnt unless given).
inline FaceCore core_of(ParsedTables tables, FontFormat format = {}) {
  FaceCore core;
  core.parsed_tables = share_parsed_tables(std::move(tables));
  core.format = std::move(format);
  core.shared_state = new_face_shared_state(core.parsed_tables, 0);
  core.hinter_cells = new_face_state_cells();
  return core;
}

// Sets the face's size (pixels per EM at 72 dpi) and refreshes the record.
inline SizeStatus set_pixel_size(FontFace& face, std::int64_t ppem) {
  SizeStatus status;
  {
    auto core = face.core.borrow_mut();
    status = request_size(*core, SizeRequest{0, ppem * 64, 72, 72, SizeRequestKind::EmSquare});
  }
  face.update_size_info();
  return status;
}

}  // namespace mavrel::fontengine::testing
