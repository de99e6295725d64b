#pragma once
// Size requests: a character size in 26.6 points at a resolution (or direct
// 16.16 scales) into the face's current size (scales, pixels per EM and the
// scaled ascender, descender, line height and maximum advance), bitmap
// strikes included; and the reset of a face to having no size. Every
// successful request and every reset replaces the face's auto-hinter state
// and its four hinter cells, so nothing kept for another size is used again.
#include <cstdint>
#include <vector>

#include "fontengine/font/face_summary.hpp"

namespace mavrel::fontengine {

// Which design metric the requested size describes.
enum class SizeRequestKind : std::uint8_t {
  EmSquare = 0,
  AscenderDescender = 1,
  BoundingBox = 2,
  MaxAdvanceCell = 3,
  DirectScales = 4,  // width and height are the 16.16 scales
};

struct SizeRequest {
  std::int64_t width = 0;   // 26.6 points (or a 16.16 scale)
  std::int64_t height = 0;
  std::uint32_t x_resolution = 0;  // dpi, 0 = unset (72)
  std::uint32_t y_resolution = 0;
  SizeRequestKind kind = SizeRequestKind::EmSquare;
};

// The text layer reports the failures as codes 133, 23, 151 and 7
// (size_status_code).
enum class SizeStatus : std::uint8_t { DivisionByZero = 0, InvalidPixelSize = 1, InvalidPpem = 2, Unimplemented = 3, Ok = 4 };
std::uint32_t size_status_code(SizeStatus status);  // 0 for Ok

struct StrikeMetrics {
  bool found = false;
  std::int32_t ascender = 0;  // 26.6
  std::int32_t descender = 0;
  std::int32_t max_advance = 0;
  std::uint16_t x_ppem = 0;
  std::uint16_t y_ppem = 0;
  std::uint16_t pixel_height = 0;
};

// Sets the current size; on any status but Ok the face is unchanged.
SizeStatus request_size(FaceCore& core, const SizeRequest& request);

// Clears the current size (every SizeMetrics field, the pixel size and the
// scaler's copy of it 0), applies the zero metrics to the scaler and
// replaces the auto-hinter state and the hinter cells.
void reset_face_size_state(FaceCore& core);

// The first strike of exactly these ppems, with its line metrics.
StrikeMetrics find_bitmap_strike(const std::vector<SbitStrike>& strikes, std::uint16_t x_ppem, std::uint16_t y_ppem);

// A strike's ascender and descender in pixels as the metrics read them.
struct StrikeLine {
  std::int32_t ascender = 0;
  std::int32_t descender = 0;
};
StrikeLine strike_line_metrics(const SbitStrike& strike);

}  // namespace mavrel::fontengine
