// Image analysis methods: `histogram_with_input`, `entropy_with_input` and
// `stat_formatted` (the distribution of the pixel values, optionally through
// a mask), `getcolors_formatted` (the distinct colours with their counts),
// `getextrema_formatted`, `getprojection` and `getbbox` (the range and the
// place of the content). The counting is done by the core (ops/analysis,
// ops/colors, ops/extent) with the interpreter lock released.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/image_stats.hpp"
#include "lib/object_memory.hpp"
#include "lib/ops_args.hpp"
#include "ops/analysis.hpp"
#include "ops/colors.hpp"
#include "ops/extent.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// These strings use CPython's text signature form: the call, then a line of two dashes and a blank
// line. The same constant goes to the method table and to the method's `ArgSpec`, so renaming a
// parameter here changes both what Python shows and what the binding accepts.
constexpr char HISTOGRAM_DOC[] = "histogram_with_input($self, mask=None)\n--\n\n";
constexpr char ENTROPY_DOC[] = "entropy_with_input($self, mask=None)\n--\n\n";
constexpr char STAT_DOC[] = "stat_formatted($self, mask=None)\n--\n\n";
constexpr char GETCOLORS_DOC[] = "getcolors_formatted($self, maxcolors)\n--\n\n";
constexpr char GETEXTREMA_DOC[] = "getextrema_formatted($self)\n--\n\n";
constexpr char GETPROJECTION_DOC[] = "getprojection($self)\n--\n\n";
constexpr char GETBBOX_DOC[] = "getbbox($self, alpha_only)\n--\n\n";

// The mask of the histogram and entropy methods: None and false objects are
// no mask.
PyResult<MaskArg> truthy_mask_arg(PyObject* o) {
  // A null pointer counts as no mask too, and None is settled here without a truth test.
  if (!o || o == Py_None) return MaskArg{};
  // The truth test may run Python code of the argument's class, so it can fail with an exception,
  // which is passed on. `mask=0` or an empty list ends as no mask; a true object that is no image
  // goes on to `optional_mask_arg`.
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) return error_set();
  if (truth == 0) return MaskArg{};
  return optional_mask_arg(o);
}

// For a mask of type `int` the text reads "'int' object has no attribute 'load'". It is built as a
// core error, not a Python exception, because `with_mask` needs it while the interpreter lock is
// released.
CoreError no_load_attribute(const std::string& type_name) {
  return CoreError::AttributeError("'" + type_name + "' object has no attribute 'load'");
}

// Runs `f(image, mask pointer)` without the interpreter lock, after the
// mask's own refusal.
template <class F>
auto with_mask(const CoreImage& record, const MaskArg& mask, F&& f) {
  // The return type is spelled out as that of `f`, so that the refusal and the core's own result
  // leave the lambda as one type. The caller raises either error after the lock has been taken
  // back.
  return pyx::without_gil([&]() -> decltype(f(record, nullptr)) {
    if (mask.not_an_image) return std::unexpected(no_load_attribute(*mask.not_an_image));
    // `f` gets a null pointer when there is no mask. Otherwise the pointer leads into the caller's
    // `MaskArg`, which has to outlive this call.
    return f(record, mask.image ? &*mask.image : nullptr);
  });
}

// The widest C types are taken so that one maker serves bytes, 32-bit values and 64-bit sums
// alike. A failed allocation comes back as an error result with the Python exception already set.
PyResult<Ref> new_int(long long v) { return pyx::checked(PyLong_FromLongLong(v)); }
PyResult<Ref> new_uint(unsigned long long v) { return pyx::checked(PyLong_FromUnsignedLongLong(v)); }
PyResult<Ref> new_float(double v) { return pyx::checked(PyFloat_FromDouble(v)); }

// `PyTuple_SetItem` takes over the reference, hence `release()` on each item. If the second
// integer fails, the tuple is dropped with its second slot still null, which CPython's tuple
// release accepts.
PyResult<Ref> int_pair(std::int64_t a, std::int64_t b) {
  auto t = pyx::checked(PyTuple_New(2));
  if (!t) return error_set();
  auto x = new_int(a);
  if (!x) return error_set();
  PyTuple_SetItem(t->get(), 0, x->release());
  auto y = new_int(b);
  if (!y) return error_set();
  PyTuple_SetItem(t->get(), 1, y->release());
  return t;
}

// `make` turns one element into a new reference, or an error that ends the loop. The list is
// created at full length with null slots, so it must not reach Python code before the loop has
// filled it; an empty vector gives an empty list.
template <class T, class Make>
PyResult<Ref> list_of(const std::vector<T>& values, Make make) {
  auto list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto item = make(values[i]);
    if (!item) return error_set();
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// ---------------------------------------------------------------------------
// histogram_with_input, entropy_with_input, stat_formatted

PyObject* image_histogram_with_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.histogram_with_input", HISTOGRAM_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // The borrow lasts to the end of the lambda. It matters most while the interpreter lock is
    // released: another Python thread may then call into the same image, and the flag keeps a
    // writer from changing the record during the count.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    MaskArg mask;
    // An omitted argument leaves the default `MaskArg`, which has neither an image nor a refused
    // type name, so the core is called with a null mask.
    if (bound->given(0)) {
      auto m = bound->convert(0, truthy_mask_arg);
      if (!m) return error_set();
      mask = std::move(*m);
    }
    auto counts = with_mask(image_record(self), mask, ops::analysis::image_histogram);
    if (!counts) return raise_error(std::move(counts.error()));
    // Counts are unsigned 32-bit values and go through the unsigned maker, so one above 2147483647
    // stays positive.
    auto list = list_of(*counts, [](std::uint32_t c) { return new_uint(c); });
    if (!list) return error_set();
    return list->release();
  });
}

PyObject* image_entropy_with_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.entropy_with_input", ENTROPY_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // The borrow is exclusive although nothing is written here through the record, so a second
    // call on the same image from another thread fails to borrow while this one runs, even if that
    // call only reads.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    MaskArg mask;
    if (bound->given(0)) {
      auto m = bound->convert(0, truthy_mask_arg);
      if (!m) return error_set();
      mask = std::move(*m);
    }
    auto entropy = with_mask(image_record(self), mask, ops::analysis::image_entropy);
    if (!entropy) return raise_error(std::move(entropy.error()));
    return PyFloat_FromDouble(*entropy);
  });
}

PyObject* image_stat_formatted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.stat_formatted", STAT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    MaskArg mask;
    if (bound->given(0)) {
      // The converter is used directly, without the truth test of the histogram and entropy
      // methods. A false object such as 0 is therefore not turned into "no mask" here but judged
      // by `optional_mask_arg`.
      auto m = bound->convert(0, optional_mask_arg);
      if (!m) return error_set();
      mask = std::move(*m);
    }
    auto stats = with_mask(image_record(self), mask, ops::analysis::image_stat);
    if (!stats) return raise_error(std::move(stats.error()));
    // The dict is built by `image_stat_dict` at the end of this file, which stands outside the
    // unnamed namespace so that other bindings can call it as well.
    auto dict = image_stat_dict(*stats);
    if (!dict) return error_set();
    return dict->release();
  });
}

// ---------------------------------------------------------------------------
// getcolors_formatted

PyResult<Ref> color_value(const ops::colors::ColorItem& item) {
  // The alternatives are tried one after the other: a byte or a 32-bit integer becomes a Python
  // int, a double becomes a float, and what remains is the byte group of a colour with several
  // bands.
  if (const auto* b = std::get_if<std::uint8_t>(&item.value)) return new_int(*b);
  if (const auto* i = std::get_if<std::int32_t>(&item.value)) return new_int(*i);
  if (const auto* f = std::get_if<double>(&item.value)) return new_float(*f);
  const auto& bytes = std::get<ops::colors::ColorBytes>(item.value);
  auto t = pyx::checked(PyTuple_New(bytes.size));
  if (!t) return error_set();
  // Only the first `size` bytes belong to the colour; the tuple has the same length, so no slot
  // stays null.
  for (std::size_t i = 0; i < bytes.size; ++i) {
    auto v = new_int(bytes.bytes[i]);
    if (!v) return error_set();
    PyTuple_SetItem(t->get(), static_cast<Py_ssize_t>(i), v->release());
  }
  // A tuple holding nothing but ints can't close a reference cycle, so the collector need not
  // track it. This is done last, once every slot is filled.
  PyObject_GC_UnTrack(t->get());
  return t;
}

// The (count, colour) tuples of colour items.
PyResult<Ref> color_item_list(const std::vector<ops::colors::ColorItem>& items) {
  return list_of(items, [](const ops::colors::ColorItem& item) -> PyResult<Ref> {
    auto t = pyx::checked(PyTuple_New(2));
    if (!t) return error_set();
    auto count = new_uint(item.count);
    if (!count) return error_set();
    PyTuple_SetItem(t->get(), 0, count->release());
    auto value = color_value(item);
    if (!value) return error_set();
    PyTuple_SetItem(t->get(), 1, value->release());
    // The pair holds an int and a colour made of numbers only, so it is as free of cycles as the
    // colour itself and can be untracked too.
    PyObject_GC_UnTrack(t->get());
    return t;
  });
}

// The (count, colour) tuples of colours of several bands straight from
// their entries; the levels and small counts are the interpreter's shared
// small integers, fetched once.
//
// Tuples of numbers (and of such tuples) cannot be part of a reference
// cycle: the cycle collector stops tracking them the first time it meets
// them. A result of a million colours would make that first collection, at
// the caller's next allocations, walk two million tuples; they are left
// untracked as they are made instead.
PyResult<Ref> color_entry_list(std::span<const ops::colors::ColorEntry> entries, std::size_t bands) {
  // This function owns one reference to each of the 256 level objects and gives them back on every
  // return. The array starts as nulls and the release skips nulls, so a failure halfway through
  // the fetch loop is handled by the same destructor.
  struct Levels {
    std::array<PyObject*, 256> at{};
    ~Levels() {
      for (PyObject* o : at) Py_XDECREF(o);
    }
  } levels;
  for (std::size_t v = 0; v < levels.at.size(); ++v) {
    levels.at[v] = PyLong_FromLong(static_cast<long>(v));
    if (levels.at[v] == nullptr) return error_set();
  }
  auto list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return error_set();
  // The mask cuts off the higher bands that a shift leaves in place. With key 0x302010, a shift by
  // 8 gives 0x3020 and the mask leaves 0x20, which is level 32.
  const auto level = [&](std::uint32_t v) { return levels.at[v & 0xFF]; };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ops::colors::ColorEntry& e = entries[i];
    // One call makes each tuple with its items (taking references of its
    // own): a call per item costs more than the tuple.
    PyObject* value = bands == 2   ? PyTuple_Pack(2, level(e.key), level(e.key >> 24))
                      : bands == 3 ? PyTuple_Pack(3, level(e.key), level(e.key >> 8), level(e.key >> 16))
                                   : PyTuple_Pack(4, level(e.key), level(e.key >> 8), level(e.key >> 16),
                                                  level(e.key >> 24));
    if (value == nullptr) return error_set();
    // `PyTuple_Pack` adds its own reference to the colour, so the one made here still has to be
    // dropped. The holder does that at the end of each round and also when the count or the outer
    // tuple can't be made.
    const Ref held_value = Ref::steal(value);
    PyObject_GC_UnTrack(value);
    PyObject* t = nullptr;
    // The level objects double as count objects: a count of 255 reuses one, while 256 needs a new
    // int. In a picture with many rare colours this saves an allocation for most entries.
    if (e.count < levels.at.size()) {
      t = PyTuple_Pack(2, levels.at[e.count], value);
    } else {
      auto count = pyx::checked(PyLong_FromUnsignedLong(e.count));
      if (!count) return error_set();
      t = PyTuple_Pack(2, count->get(), value);
    }
    if (t == nullptr) return error_set();
    PyObject_GC_UnTrack(t);
    // The list takes over the reference to `t`, so `t` is not released here.
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

PyObject* image_getcolors_formatted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.getcolors_formatted", GETCOLORS_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    std::int32_t maxcolors = 256;
    // Without a value the limit stays at 256 colours.
    if (bound->present(0)) {
      auto m = bound->convert(0, to_long);
      if (!m) return error_set();
      maxcolors = *m;
    }
    const CoreImage& record = image_record(self);
    auto colors = pyx::without_gil([&] { return ops::colors::image_color_count(record, maxcolors); });
    if (!colors) return raise_error(std::move(colors.error()));
    // The core reports three outcomes: an error, raised above; an empty optional, which becomes
    // None; and a count. None is thus a normal answer, not a failure.
    if (!*colors) Py_RETURN_NONE;
    // A list of a million tuples would otherwise run the cycle collector
    // over and over while it is built; none of these objects forms a cycle.
    struct CollectorPause {
      // `PyGC_Disable` returns whether the collector was on before. The destructor turns it back
      // on only in that case, so a program that had switched it off itself keeps its setting. It
      // runs on the error returns too, and after `list` and `burst` are gone, since `pause` is
      // declared first.
      int was = PyGC_Disable();
      ~CollectorPause() {
        if (was) PyGC_Enable();
      }
    } pause;
    const ops::colors::ColorCount& counted = **colors;
    // Two small tuples a colour (64 bytes each in the interpreter's arenas).
    constexpr std::size_t BYTES_PER_COLOR = 128;
    // A nonzero `bands` means the colours are packed keys in `entries`; zero means they are in
    // `items`. The size and the builder below must make the same choice. A million colours come to
    // 128,000,000 bytes.
    const ObjectBurst burst((counted.bands != 0 ? counted.entries.size() : counted.items.size()) * BYTES_PER_COLOR);
    auto list = counted.bands != 0 ? color_entry_list(counted.entries, counted.bands) : color_item_list(counted.items);
    if (!list) return error_set();
    return list->release();
  });
}

// ---------------------------------------------------------------------------
// getextrema_formatted, getprojection, getbbox

PyObject* image_getextrema_formatted(PyObject* self, PyObject* /*unused*/) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    auto e = pyx::without_gil([&] { return ops::extent::image_extrema(record); });
    if (!e) return raise_error(std::move(e.error()));
    using Kind = ops::extent::Extrema::Kind;
    // The three cases with a fixed shape return from inside the switch. `Bands` leaves it and
    // builds the tuple of pairs below, so a new kind without its own return would also end up
    // there.
    switch (e->kind) {
      case Kind::Nones: {
        // A single None is returned bare, while any other number gives a tuple of that many Nones.
        if (e->nones == 1) Py_RETURN_NONE;
        auto t = pyx::checked(PyTuple_New(static_cast<Py_ssize_t>(e->nones)));
        if (!t) return error_set();
        for (std::size_t i = 0; i < e->nones; ++i) {
          // `PyTuple_SetItem` takes over a reference for each slot, so None needs one more each
          // time; without it the tuple's release would give back references it never had.
          Py_INCREF(Py_None);
          PyTuple_SetItem(t->get(), static_cast<Py_ssize_t>(i), Py_None);
        }
        return t->release();
      }
      case Kind::IntPair: {
        auto t = int_pair(e->ints.first, e->ints.second);
        if (!t) return error_set();
        return t->release();
      }
      case Kind::FloatPair: {
        auto t = pyx::checked(PyTuple_New(2));
        if (!t) return error_set();
        auto a = new_float(e->floats.first);
        if (!a) return error_set();
        PyTuple_SetItem(t->get(), 0, a->release());
        auto b = new_float(e->floats.second);
        if (!b) return error_set();
        PyTuple_SetItem(t->get(), 1, b->release());
        return t->release();
      }
      case Kind::Bands: break;
    }
    auto t = pyx::checked(PyTuple_New(static_cast<Py_ssize_t>(e->bands.size())));
    if (!t) return error_set();
    // Each band gives one (first, second) pair in band order, so three bands give three nested
    // pairs.
    for (std::size_t i = 0; i < e->bands.size(); ++i) {
      auto p = int_pair(e->bands[i].first, e->bands[i].second);
      if (!p) return error_set();
      PyTuple_SetItem(t->get(), static_cast<Py_ssize_t>(i), p->release());
    }
    return t->release();
  });
}

PyObject* image_getprojection(PyObject* self, PyObject* /*unused*/) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    auto p = pyx::without_gil([&] { return ops::extent::image_projection(record); });
    if (!p) return raise_error(std::move(p.error()));
    auto flag = [](std::uint8_t v) { return new_int(v); };
    // `first` becomes the first list of the result and `second` the second. Both are complete
    // before the outer tuple exists, so filling that tuple needs no further allocation.
    auto xs = list_of(p->first, flag);
    if (!xs) return error_set();
    auto ys = list_of(p->second, flag);
    if (!ys) return error_set();
    auto t = pyx::checked(PyTuple_New(2));
    if (!t) return error_set();
    PyTuple_SetItem(t->get(), 0, xs->release());
    PyTuple_SetItem(t->get(), 1, ys->release());
    return t->release();
  });
}

PyObject* image_getbbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.getbbox", GETBBOX_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // True holds when no value is present; a given one replaces it after conversion by `to_bool`.
    bool alpha_only = true;
    if (bound->present(0)) {
      auto a = bound->convert(0, to_bool);
      if (!a) return error_set();
      alpha_only = *a;
    }
    const CoreImage& record = image_record(self);
    auto box = pyx::without_gil([&] { return ops::extent::image_bbox(record, alpha_only); });
    if (!box) return raise_error(std::move(box.error()));
    // The outer layer of the result is success or error, the inner one an optional box. No box
    // becomes None, and a box keeps the core's order of its four numbers.
    if (!*box) Py_RETURN_NONE;
    auto t = pyx::checked(PyTuple_New(4));
    if (!t) return error_set();
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = new_int((**box)[i]);
      if (!v) return error_set();
      PyTuple_SetItem(t->get(), static_cast<Py_ssize_t>(i), v->release());
    }
    return t->release();
  });
}

// The table has no closing null entry, since its length travels with the span returned below.
// Entry points with the keyword calling convention need the `fastcall` cast; the METH_NOARGS ones
// already have the plain two-argument type.
const PyMethodDef ANALYSIS_METHODS[] = {
    {"histogram_with_input", fastcall(&image_histogram_with_input), METH_FASTCALL | METH_KEYWORDS, HISTOGRAM_DOC},
    {"entropy_with_input", fastcall(&image_entropy_with_input), METH_FASTCALL | METH_KEYWORDS, ENTROPY_DOC},
    {"stat_formatted", fastcall(&image_stat_formatted), METH_FASTCALL | METH_KEYWORDS, STAT_DOC},
    {"getcolors_formatted", fastcall(&image_getcolors_formatted), METH_FASTCALL | METH_KEYWORDS, GETCOLORS_DOC},
    {"getextrema_formatted", &image_getextrema_formatted, METH_NOARGS, GETEXTREMA_DOC},
    {"getprojection", &image_getprojection, METH_NOARGS, GETPROJECTION_DOC},
    {"getbbox", fastcall(&image_getbbox), METH_FASTCALL | METH_KEYWORDS, GETBBOX_DOC},
};

}  // namespace

// The nine keys enter the dict in the order written here, which is the order Python shows. Each
// value is a list with one element per entry of its vector; "extrema" holds integer pairs, "count"
// and "median" ints, and the rest floats.
PyResult<Ref> image_stat_dict(const ops::analysis::ImageStatValues& v) {
  auto dict = pyx::checked(PyDict_New());
  if (!dict) return error_set();
  auto ints = [](std::int64_t x) { return new_int(x); };
  auto floats = [](double x) { return new_float(x); };
  auto pairs = [](const std::pair<std::int64_t, std::int64_t>& p) { return int_pair(p.first, p.second); };
  const std::pair<const char*, PyResult<Ref>> fields[] = {
      {"count", list_of(v.count, ints)},   {"sum", list_of(v.sum, floats)},       {"sum2", list_of(v.sum2, floats)},
      {"mean", list_of(v.mean, floats)},   {"median", list_of(v.median, ints)},   {"rms", list_of(v.rms, floats)},
      {"var", list_of(v.var, floats)},     {"stddev", list_of(v.stddev, floats)}, {"extrema", list_of(v.extrema, pairs)},
  };
  for (const auto& [key, value] : fields) {
    if (!value) return error_set();
    // Unlike the tuple and list setters, this call adds its own reference, so the lists in
    // `fields` keep theirs and release them when the array goes out of scope.
    if (PyDict_SetItemString(dict->get(), key, value->get()) < 0) return error_set();
  }
  return dict;
}

// The table is a namespace-level constant, so the span stays valid after the return.
std::span<const PyMethodDef> image_analysis_methods() { return ANALYSIS_METHODS; }

}  // namespace mavrel::bindings
