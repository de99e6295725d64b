#pragma once
// The auto-hinter's per-face globals: the style coverage (the style of every
// glyph, from the face's character map and the built-in script ranges) and
// the metrics of each style (standard stem widths and blue zones measured on
// sample characters, scaled to the face's size), both computed on first use
// and kept in the face's AutohintGlobals.
#include <cstdint>
#include <memory>

#include "fontengine/autohint/metrics.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// Borrows of the auto-hinter's per-face cells (the coverage, the metrics
// cache), used by one thread at a time: a reader while a writer holds the
// cell, a writer while anyone holds it, or a reader past the largest count is
// a program fault (InvariantFailure).
class AutohintCellRead {
 public:
  explicit AutohintCellRead(std::int64_t& borrow);
  ~AutohintCellRead() { --borrow_; }
  AutohintCellRead(const AutohintCellRead&) = delete;
  AutohintCellRead& operator=(const AutohintCellRead&) = delete;

 private:
  std::int64_t& borrow_;
};
class AutohintCellWrite {
 public:
  explicit AutohintCellWrite(std::int64_t& borrow);
  ~AutohintCellWrite() { borrow_ = 0; }
  AutohintCellWrite(const AutohintCellWrite&) = delete;
  AutohintCellWrite& operator=(const AutohintCellWrite&) = delete;

 private:
  std::int64_t& borrow_;
};

// Builds the coverage when it is absent.
void compute_style_coverage(AutohintGlobals& globals);

// The shared metrics of style `style` (0 to 58), measured and cached on
// first request; none when the face has no coverage.
std::shared_ptr<const StyleMetrics> compute_style_metrics(AutohintGlobals& globals, std::size_t style);

// The metrics of the style of a glyph: style 58 for glyph 0, else the
// coverage's style of the glyph (none beyond the coverage); fails with
// "autohinter glyph index out of range" for a glyph not below the face's
// glyph count.
FontResult<std::shared_ptr<const StyleMetrics>> style_metrics_for_glyph(FaceTables& face, std::uint16_t glyph);

// The per-thread diagnostic word of the measurements: bit 0x2 a round
// extremum skipped for a neutral zone, bit 0x20 an extremum replaced by the
// long-segment search.
std::uint32_t& autohint_diagnostic_word();

}  // namespace mavrel::fontengine
