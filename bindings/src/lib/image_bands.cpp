// Image band methods: `getbands` (the band names of the mode), `split` (one
// image per band), `getchannel` (one band by index or name) and
// `putalpha_input` (an alpha band from an image or a constant, put into the
// receiver in place).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "image/bands.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Each signature is used twice, in the method table and, for the methods with arguments, in their
// `ArgSpec`; a parameter renamed here is renamed for callers that pass it by keyword.
constexpr char GETBANDS_DOC[] = "getbands($self)\n--\n\n";
constexpr char SPLIT_DOC[] = "split($self)\n--\n\n";
constexpr char GETCHANNEL_DOC[] = "getchannel($self, channel)\n--\n\n";
constexpr char PUTALPHA_INPUT_DOC[] = "putalpha_input($self, alpha)\n--\n\n";

// Shared by `getchannel` and `putalpha_input` for arguments of no usable kind. As a core error it
// can be made while the interpreter lock is released.
CoreError not_an_integer(const std::string& type_name) {
  return CoreError::TypeError("'" + type_name + "' object cannot be interpreted as an integer");
}

// A palette image: Indexed, an opened file with a P8 header, or a record
// whose mode is exactly "P".
bool is_palette_image(const CoreImage& record) {
  if (record.get_if<CoreImage::Indexed>()) return true;
  // A file whose header info is absent counts as no palette image. The answer comes from the
  // header alone, so this test does not decode the file.
  if (const auto* e = record.get_if<CoreImage::Encoded>()) return e->info && e->info->layout == image::PixelLayout::P8;
  // A record without an explicit mode is not a palette image here; the other two forms are told
  // apart by their stored mode string only.
  if (const auto* n = record.get_if<CoreImage::Native>()) return n->mode && *n->mode == "P";
  const auto* p = record.get_if<CoreImage::Pipeline>();
  return p && p->mode && *p->mode == "P";
}

PyObject* image_getbands(PyObject* self, PyObject* /*unused*/) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto names = image::getbands(image_record(self));
    if (!names) return raise_error(std::move(names.error()));
    auto tuple = pyx::checked(PyTuple_New(static_cast<Py_ssize_t>(names->size())));
    if (!tuple) return error_set();
    for (std::size_t i = 0; i < names->size(); ++i) {
      auto s = pyx::new_str((*names)[i]);
      if (!s) return error_set();
      PyTuple_SetItem(tuple->get(), static_cast<Py_ssize_t>(i), s->release());
    }
    return tuple->release();
  });
}

// Palette and single-band images come back as one image through `split_bands`; for others the
// pixels are checked first and one extraction per channel is applied. An RGB image with three
// channels thus gives bands 0, 1 and 2 in that order.
CoreResult<std::vector<CoreImage>> split_core(const CoreImage& record) {
  std::vector<CoreImage> out;
  auto names = image::getbands(record);
  // A failed `getbands` is not reported yet: a palette image needs no names, so the error counts
  // only once that case is ruled out.
  if (is_palette_image(record) || (names && names->size() == 1)) {
    auto whole = image::split_bands(record);
    if (!whole) return std::unexpected(std::move(whole.error()));
    out.push_back(std::move(*whole));
    return out;
  }
  if (!names) return std::unexpected(std::move(names.error()));
  auto pixels = image::validate_scalar_storage(record);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  // The number of results follows the channels of the checked pixels, not the number of band
  // names.
  const std::size_t channels = (*pixels)->channels();
  for (std::size_t b = 0; b < channels; ++b) {
    out.push_back(record.apply_op(compute::ImageOp(compute::ImageOp::ExtractBand{static_cast<std::uint8_t>(b)})));
  }
  return out;
}

PyObject* image_split(PyObject* self, PyObject* /*unused*/) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    auto bands = pyx::without_gil([&] { return split_core(record); });
    if (!bands) return raise_error(std::move(bands.error()));
    auto list = pyx::checked(PyList_New(0));
    if (!list) return error_set();
    for (CoreImage& band : *bands) {
      auto obj = wrap_image(std::move(band));
      // `PyList_Append` adds its own reference, so `obj` releases the one it holds at the end of
      // the round. If a step fails, the list and the bands not yet wrapped are released with their
      // owners.
      if (!obj) return error_set();
      if (PyList_Append(list->get(), obj->get()) < 0) return error_set();
    }
    return list->release();
  });
}

// A channel given by index, by name, or neither (the type's name).
struct ChannelArg {
  // Two alternatives have the same type, so only `index()` tells a channel name from a type name.
  // Values must be built with `in_place_index` and read by position, as access by type would not
  // compile.
  std::variant<std::int32_t, std::string, std::string> value;  // index, name, type name
};

PyResult<ChannelArg> read_channel(PyObject* o) {
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    auto index = to_long(o);
    if (index) return ChannelArg{std::variant<std::int32_t, std::string, std::string>(std::in_place_index<0>, *index)};
    // A failed integer conversion is not final: its exception is cleared so that the object can be
    // tried as a string and then described by its type name. Left pending, it would clash with the
    // calls that follow.
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) {
    auto text = to_str(o);
    if (!text) return error_set();
    return ChannelArg{std::variant<std::int32_t, std::string, std::string>(std::in_place_index<1>, std::move(*text))};
  }
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  return ChannelArg{std::variant<std::int32_t, std::string, std::string>(std::in_place_index<2>, std::move(*name))};
}

CoreResult<CoreImage> getchannel_core(const CoreImage& record, const ChannelArg& channel) {
  std::int32_t index = 0;
  // The refusal waits until here instead of being raised in `read_channel`, so it passes through
  // the same error mapping as the core's other errors.
  if (channel.value.index() == 2) return std::unexpected(not_an_integer(std::get<2>(channel.value)));
  if (channel.value.index() == 1) {
    const std::string& name = std::get<1>(channel.value);
    auto names = image::getbands(record);
    if (!names) return std::unexpected(std::move(names.error()));
    // The search is exact and case-sensitive, and the position found is the band index: in ("R",
    // "G", "B") the name "B" gives 2.
    const auto at = std::find(names->begin(), names->end(), name);
    if (at == names->end()) return std::unexpected(CoreError::ValueError("The image has no channel \"" + name + "\""));
    index = static_cast<std::int32_t>(at - names->begin());
  } else {
    index = std::get<0>(channel.value);
  }
  // The cast turns a negative index into a very large one, -1 into 4294967295, so `extract_band`
  // gets no negative numbers.
  return image::extract_band(record, static_cast<std::uint32_t>(index));
}

PyObject* image_getchannel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.getchannel", GETCHANNEL_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto channel = bound->convert(0, read_channel);
    if (!channel) return error_set();
    const CoreImage& record = image_record(self);
    // The channel was already turned into plain C++ values, so the work without the interpreter
    // lock touches no Python object.
    return image_result(pyx::without_gil([&] { return getchannel_core(record, *channel); }));
  });
}

// An alpha given as an image, a value (clamped to 0..255) or neither (the
// type's name).
struct AlphaArg {
  std::optional<CoreImage> image;
  // At most one of `image` and `value` is set; `type_name` matters only when both are empty.
  std::optional<std::uint8_t> value;
  std::string type_name;
};

PyResult<AlphaArg> read_alpha(PyObject* o) {
  AlphaArg a;
  auto arg = extract_image_attribute(o);
  // Busy means the image given as alpha is borrowed elsewhere. Passing the receiver as its own
  // alpha ends here as well, because `putalpha_input` already holds it exclusively.
  if (arg.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
  if (arg.status == ImageArgStatus::Image) {
    a.image = std::move(arg.record);
    return a;
  }
  if (auto v = lenient_index_i64(o)) {
    // Clamping comes before the narrowing cast, which would otherwise wrap: 300 becomes 255 rather
    // than 44, and -5 becomes 0.
    a.value = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*v, 0, 255));
    return a;
  }
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  a.type_name = std::move(*name);
  return a;
}

PyObject* image_putalpha_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.putalpha_input", PUTALPHA_INPUT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // The record is changed in place, so the borrow has to be exclusive, and it stays held while
    // the interpreter lock is released.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto alpha = bound->convert(0, read_alpha);
    if (!alpha) return error_set();
    CoreImage& record = image_record(self);
    auto done = pyx::without_gil([&]() -> CoreResult<void> {
      if (alpha->image) return image::putalpha(record, *alpha->image);
      if (alpha->value) return image::putalpha_value(record, *alpha->value);
      return std::unexpected(not_an_integer(alpha->type_name));
    });
    if (!done) return raise_error(std::move(done.error()));
    Py_RETURN_NONE;
  });
}

// A method added to this table is picked up through the span's length; no closing null entry is
// needed.
const PyMethodDef BAND_METHODS[] = {
    {"getbands", &image_getbands, METH_NOARGS, GETBANDS_DOC},
    {"split", &image_split, METH_NOARGS, SPLIT_DOC},
    {"getchannel", fastcall(&image_getchannel), METH_FASTCALL | METH_KEYWORDS, GETCHANNEL_DOC},
    {"putalpha_input", fastcall(&image_putalpha_input), METH_FASTCALL | METH_KEYWORDS, PUTALPHA_INPUT_DOC},
};

}  // namespace

std::span<const PyMethodDef> image_band_methods() { return BAND_METHODS; }

}  // namespace mavrel::bindings
