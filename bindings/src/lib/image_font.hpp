#pragma once
// The `ImageFont` class (lib/image_font.cpp): one scalable font opened at
// one size, and what the `ImageDraw` text methods use of it.
#include <string>
#include <utility>
#include <vector>

#include "font/ttfont.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {

pyx::PyResult<PyObject*> image_font_type_object();

// True when `o` is an `ImageFont`.
bool is_image_font(PyObject* o);
// The owner-thread check of an `ImageFont`.
pyx::PyResult<void> check_image_font_thread(PyObject* o);
// The font of an `ImageFont` (under a borrow of the object).
font::ttfont::TrueTypeFont& image_font_record(PyObject* o);

// The built-in scalable font opened at `size`.
CoreResult<font::ttfont::TrueTypeFont> open_default_font(float size);

// A text argument: a `bytes` object as a byte string (latin-1), anything
// else as the UTF-8 of its str().
struct TextArgument {
  bool is_bytes = false;
  std::string text;  // UTF-8, or the bytes
  // The text as UTF-8 (bytes read as latin-1).
  std::string utf8() const { return is_bytes ? font::ttfont::latin1_to_string(text) : text; }
};
pyx::PyResult<TextArgument> read_text_argument(PyObject* o);

// `features` as a list of str; unreadable features set the options' flag.
void read_features(PyObject* o, font::ttfont::TextOptions& options);
// `start` as a 2-tuple of floats; an unreadable start sets the options' flag.
void read_start(PyObject* o, font::ttfont::TextOptions& options);

}  // namespace mavrel::bindings
