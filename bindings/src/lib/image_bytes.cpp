// Image byte export: `tobytes_unpacked` (the image's own samples, one byte a
// pixel for mode "1"), `tobytes_encoded` (the samples packed for a raw mode
// by the "raw" encoder) and `tobitmap` (X bitmap source of a mode "1" image).
#include <string_view>

#include "image/raw.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"

namespace mavrel::bindings {
namespace {

using image::Bytes;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Hands the reference held by `r` over to the caller as a raw pointer, the form the guarded
// lambdas return. A failed `r` means a Python exception is already set, so it is only passed on.
PyResult<PyObject*> release(PyResult<Ref> r) {
  if (!r) return error_set();
  return r->release();
}

// Builds Python objects on both branches, so it must run with the interpreter lock held. The
// callers meet this by passing it the finished result of `without_gil`.
PyResult<PyObject*> bytes_result(CoreResult<Bytes> result) {
  if (!result) return raise_error(std::move(result.error()));
  return release(new_bytes(*result));
}

// The bytes of the "raw" encoder for image mode M, encoder E and raw-mode
// arguments A. On the fast path the stored samples go out as they are; the
// caller copies them into the result.
struct Encoded {
  // Null on every other path. `image_tobytes_encoded` tests this pointer and not the size of
  // `packed`, so an empty packed result still counts as a result.
  compute::SharedPixels stored;  // the fast path: the stored samples
  Bytes packed;                  // every other path
};

// Runs without the interpreter lock, so failures come back as `CoreError` values and no Python
// exception is set here. `mode` is the caller's text and is not compared with the record's own
// mode. Of `args` only the first entry is read.
CoreResult<Encoded> encode_raw(const CoreImage& record, std::string_view mode, std::string_view encoder,
                               const std::vector<std::string>& args) {
  // Indexed records and the modes "1" and "I;16B" are kept off this path; their bytes come from
  // `image_raw_bytes_for_mode` instead.
  if (encoder == "raw" && args.empty() && !record.get_if<CoreImage::Indexed>() && mode != "1" && mode != "I;16B") {
    // Looked up only so that an image without a mode name fails; the name itself is dropped.
    if (auto name = image::image_mode_name(record); !name) return std::unexpected(std::move(name.error()));
    auto px = record.pixels();
    if (!px) return std::unexpected(std::move(px.error()));
    return Encoded{std::move(*px), {}};
  }
  if (encoder != "raw") {
    std::string m = "encoder ";
    m += encoder;
    m += " not available";
    return std::unexpected(CoreError::IOError(std::move(m)));
  }
  // With no arguments the raw mode is the mode itself, which the next test accepts.
  const std::string_view raw = args.empty() ? mode : std::string_view(args.front());
  // The pairs work in one direction: "RGB" to "RGBA" passes, while "RGBA" to "RGB" ends in the
  // error below.
  const bool accepted = raw == mode || (mode == "RGBA" && raw == "BGRA") || (mode == "RGB" && raw == "RGBA") ||
                        (mode == "RGB" && raw == "BGR");
  if (!accepted) {
    std::string m = "No packer found from ";
    m += mode;
    m += " to ";
    m += raw;
    return std::unexpected(CoreError::ValueError(std::move(m)));
  }
  if (args.empty()) {
    if (auto name = image::image_mode_name(record); !name) return std::unexpected(std::move(name.error()));
  }
  auto bytes = image::image_raw_bytes_for_mode(record, mode);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Bytes& b = *bytes;
  // Adds an opaque alpha byte after each pixel, so two pixels grow from 6 bytes to 8. The loop
  // condition drops an incomplete group at the end.
  if (mode == "RGB" && raw == "RGBA") {
    Bytes out;
    out.reserve(b.size() / 3 * 4);
    for (std::size_t i = 0; i + 3 <= b.size(); i += 3) {
      out.insert(out.end(), {b[i], b[i + 1], b[i + 2], 0xFF});
    }
    return Encoded{nullptr, std::move(out)};
  }
  // Exchanges the first and third byte of each pixel in place: 10, 20, 30, 40 becomes 30, 20, 10,
  // 40 for "BGRA". Alpha stays where it is.
  if (raw == "BGR" || raw == "BGRA") {
    const std::size_t group = raw == "BGR" ? 3 : 4;
    for (std::size_t i = 0; i + group <= b.size(); i += group) std::swap(b[i], b[i + 2]);
  }
  return Encoded{nullptr, std::move(b)};
}

// The X bitmap text of a mode "1" image.
CoreResult<Bytes> bitmap_text(const CoreImage& record) {
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "1") return std::unexpected(CoreError::ValueError("not a bitmap"));
  auto px = record.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  const raster::L8Buffer grey = (*px)->to_luma8();
  const std::uint32_t w = grey.width();
  const std::uint32_t h = grey.height();
  // Each row starts on a new byte, so the width is rounded up: 10 pixels need (10 + 7) / 8 = 2
  // bytes. Widening `w` first keeps the addition from wrapping in 32 bits.
  const std::size_t row_bytes = (std::size_t{w} + 7) / 8;
  Bytes packed(row_bytes * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto row = grey.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      // The leftmost pixel goes to the lowest bit, as the X bitmap format wants. Pixel 10 of a row
      // sets bit 2 of the row's second byte, which is 0x04.
      if (row[x] != 0) packed[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
    }
  }

  std::string text = "#define image_width " + std::to_string(w) + "\n#define image_height " + std::to_string(h) +
                     "\nstatic char image_bits[] = {\n";
  constexpr char HEX[] = "0123456789abcdef";
  constexpr std::size_t GROUP = 15;
  // Five characters a byte: four for "0x" and the two digits, one for the separator. The rest
  // covers the line breaks and the closing text.
  text.reserve(text.size() + packed.size() * 5 + packed.size() / GROUP + 4);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    text += "0x";
    text += HEX[packed[i] >> 4];
    text += HEX[packed[i] & 0xF];
    // Tested before the group rule so that the final byte never gets a comma. With 30 bytes, the
    // 15th is followed by a comma and a line break, the 30th by a line break alone.
    const bool last = i + 1 == packed.size();
    if (last) {
      text += '\n';
    } else if ((i + 1) % GROUP == 0) {
      text += ",\n";
    } else {
      text += ',';
    }
  }
  text += "};";
  return Bytes(text.begin(), text.end());
}

// The "--" line ends the signature that Python shows as `__text_signature__`. The positions passed
// to `convert` in the methods follow the parameter order written in these strings.
constexpr char TOBYTES_UNPACKED_DOC[] = "tobytes_unpacked($self)\n--\n\n";
constexpr char TOBYTES_ENCODED_DOC[] = "tobytes_encoded($self, mode, encoder_name, args)\n--\n\n";
constexpr char TOBITMAP_DOC[] = "tobitmap($self)\n--\n\n";

PyObject* image_tobytes_unpacked(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // Held until the lambda returns, so it also covers the stretch without the interpreter lock,
    // when other threads may run Python code.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    return bytes_result(pyx::without_gil([&] { return image::image_raw_bytes(record); }));
  });
}

PyObject* image_tobytes_encoded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.tobytes_encoded", TOBYTES_ENCODED_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto mode = bound->convert(0, to_str);
    if (!mode) return error_set();
    auto encoder = bound->convert(1, to_str);
    if (!encoder) return error_set();
    // All three arguments become C++ values before the lock is released, because Python objects
    // must not be touched without it.
    auto raw_args = bound->convert(2, [](PyObject* o) { return to_vec(o, to_str); });
    if (!raw_args) return error_set();

    const CoreImage& record = image_record(self);
    auto encoded = pyx::without_gil([&] { return encode_raw(record, *mode, *encoder, *raw_args); });
    if (!encoded) return raise_error(std::move(encoded.error()));
    // The stored samples are copied into the bytes object here, with the lock held again and the
    // borrow still in place.
    if (encoded->stored) return release(new_bytes(encoded->stored->as_bytes()));
    return release(new_bytes(encoded->packed));
  });
}

PyObject* image_tobitmap(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // An exclusive borrow, unlike the other two methods, although the record is only read.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    return bytes_result(pyx::without_gil([&] { return bitmap_text(record); }));
  });
}

// There is no null entry at the end; the length travels in the span returned below.
const PyMethodDef BYTES_METHODS[] = {
    {"tobytes_unpacked", &image_tobytes_unpacked, METH_NOARGS, TOBYTES_UNPACKED_DOC},
    {"tobytes_encoded", fastcall(&image_tobytes_encoded), METH_FASTCALL | METH_KEYWORDS, TOBYTES_ENCODED_DOC},
    {"tobitmap", &image_tobitmap, METH_NOARGS, TOBITMAP_DOC},
};

}  // namespace

std::span<const PyMethodDef> image_bytes_methods() { return BYTES_METHODS; }

}  // namespace mavrel::bindings
