// GpuBatchExecutor and GpuImage.
//
// The executor object holds one streaming executor and is guarded by the
// borrow flag, not by a lock: every call but `stats` takes it exclusively
// (a concurrent call raises "Already borrowed"), and the constructor,
// `submit`, `next_result` and `close` release the interpreter lock for the
// engine's work. Argument conversion, result objects and exceptions are made
// with the lock held.
#include "gpu_batch/gpu_batch.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "compute/pool_gpu/stream/executor.hpp"
#include "lib/args.hpp"
#include "lib/classes.hpp"
#include "lib/errors.hpp"
#include "lib/image.hpp"

namespace mavrel::bindings {
namespace {

namespace stream = compute::pool_gpu::stream;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Exposes a streaming GPU executor and its on-device images to Python as two classes. Images enter
// through submit, which returns a job id, and leave through next_result as tuples of job id, key
// and image. That image is either an ordinary host image or a GpuImage, which can be downloaded
// later. Both classes keep their C++ object in a payload struct, which the methods reach after
// taking the borrow flag of the Python object. Failures of the executor pass through
// raise_batch_error, which turns them into one exception type.
struct ExecutorPayload {
  std::unique_ptr<stream::GpuStreamExecutor> executor;
};

struct GpuImagePayload {
  std::shared_ptr<stream::GpuResidentImage> image;
};

// The defaults here are text for the signature; values left out by the caller come from
// GpuStreamOptions in executor_new, so a changed default must be changed in both places. The order
// of the names fixes the indices used there: 0 is queue, 4 is max_in_flight.
constexpr char EXECUTOR_DOC[] =
    "GpuBatchExecutor(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, "
    "max_in_flight=2)\n--\n\n";
constexpr char SUBMIT_DOC[] = "submit($self, image, key=None, metadata_bytes=0)\n--\n\n";
constexpr char NEXT_RESULT_DOC[] = "next_result($self)\n--\n\n";
constexpr char CLOSE_DOC[] = "close($self)\n--\n\n";
constexpr char SET_RESIDENT_DOC[] = "set_resident_output($self, resident)\n--\n\n";
constexpr char STATS_DOC[] = "stats($self)\n--\n\n";
constexpr char DOWNLOAD_DOC[] = "download($self)\n--\n\n";

constexpr const char* KEY_TYPE_ERROR = "batch input keys must be strings or unsigned 64-bit integers";

// Inverse of key_arg: a key holding neither number nor string becomes None.
PyResult<Ref> key_to_py(const stream::BatchInputKey& key) {
  if (const auto* n = std::get_if<std::uint64_t>(&key.value)) return pyx::checked(PyLong_FromUnsignedLongLong(*n));
  if (const auto* s = std::get_if<std::string>(&key.value)) return pyx::new_str(*s);
  return Ref::borrow(Py_None);
}

// Raises a failure as GpuBatchError(message) with its four attributes set
// (a failure to set one is discarded).
std::unexpected<pyx::PyErrSet> raise_batch_error(const stream::GpuStreamError& e) {
  PyObject* type = gpu_batch_error_type();
  auto message = pyx::new_str(e.message);
  // If building the exception fails, the Python error already pending is reported in place of the
  // batch error.
  if (!message) return error_set();
  auto args = pyx::checked(PyTuple_Pack(1, message->get()));
  if (!args) return error_set();
  auto value = pyx::checked(PyObject_CallObject(type, args->get()));
  if (!value) return error_set();
  auto set = [&](const char* name, PyResult<Ref> v) {
    if (!v) {
      // The next Python call must not start with an error pending, so a failed attribute is
      // dropped and the batch error still gets raised.
      PyErr_Clear();
      return;
    }
    if (PyObject_SetAttrString(value->get(), name, v->get()) < 0) PyErr_Clear();
  };
  set("job_id", e.job_id ? pyx::checked(PyLong_FromUnsignedLongLong(*e.job_id)) : PyResult<Ref>(Ref::borrow(Py_None)));
  set("stage", pyx::new_str(e.stage));
  set("kind", pyx::new_str(stream::batch_error_kind_name(e.kind)));
  set("input_key", key_to_py(e.key));
  PyErr_SetObject(type, value->get());
  return error_set();
}

PyResult<std::uint64_t> bound_or(const BoundArgs& a, std::size_t i, std::uint64_t fallback) {
  if (!a.given(i)) return fallback;
  return a.convert(i, to_u64);
}

PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("GpuBatchExecutor.__new__", EXECUTOR_DOC);
    auto bound = params.bind_tuple(args, kwargs);
    if (!bound) return error_set();
    stream::GpuStreamOptions options;
    if (bound->given(0)) {
      auto q = bound->convert(0, to_bool);
      if (!q) return error_set();
      options.queue = *q;
    }
    auto gpu = bound_or(*bound, 1, options.gpu_bytes);
    if (!gpu) return error_set();
    auto host = bound_or(*bound, 2, options.host_bytes);
    if (!host) return error_set();
    auto jobs = bound_or(*bound, 3, options.max_jobs);
    if (!jobs) return error_set();
    auto flight = bound_or(*bound, 4, options.max_in_flight);
    if (!flight) return error_set();
    options.gpu_bytes = *gpu;
    options.host_bytes = *host;
    options.max_jobs = *jobs;
    options.max_in_flight = *flight;
    // The lambda touches only C++ data. No Python object may be created until the lock is back,
    // which is why the error is raised after it returns.
    auto made = pyx::without_gil([&] { return stream::GpuStreamExecutor::create(options); });
    if (!made) return raise_batch_error(made.error());
    auto object = pyx::make_instance(type, ExecutorPayload{std::move(*made)});
    if (!object) return error_set();
    return object->release();
  });
}

// Callers take the borrow of self first. close leaves the pointer in place, so later calls still
// reach an executor object.
stream::GpuStreamExecutor& executor_of(PyObject* self) { return *pyx::payload_of<ExecutorPayload>(self).executor; }

// A key argument: None, a str, or an integer in the unsigned 64-bit range
// (a bool is refused).
PyResult<stream::BatchInputKey> key_arg(PyObject* o) {
  stream::BatchInputKey key;
  if (o == nullptr || o == Py_None) return key;
  // bool is a subclass of int in Python, so without this test True would be accepted as key 1.
  if (PyBool_Check(o)) return pyx::raise(PyExc_TypeError, KEY_TYPE_ERROR);
  if (PyUnicode_Check(o)) {
    auto text = to_str(o);
    if (!text) return error_set();
    key.value = std::move(*text);
    return key;
  }
  // Accepts ints and objects with __index__; a float such as 2.0 fails here. Python's own error is
  // replaced by the common message.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    PyErr_Clear();
    return pyx::raise(PyExc_TypeError, KEY_TYPE_ERROR);
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The return value alone is ambiguous: 18446744073709551615 is a valid key with the same bits as
  // the error mark. Only a pending error, as for -1 or 2**64, means failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return pyx::raise(PyExc_TypeError, KEY_TYPE_ERROR);
  }
  key.value = static_cast<std::uint64_t>(v);
  return key;
}

PyObject* executor_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("GpuBatchExecutor.submit", SUBMIT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Held until the lambda returns, thus across the unlocked engine call, so no second call can
    // enter the executor in between.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    PyObject* image_object = bound->get(0);
    // The type is settled before the borrow flag and the record of the object are accessed.
    if (!PyObject_TypeCheck(image_object, image_type())) {
      detail::raise_not_a(image_object, "Image");
      pyx::add_note_to_current(processing_note("image"));
      return error_set();
    }
    auto image_borrow = pyx::borrow_shared(pyx::borrow_flag_of(image_object));
    if (!image_borrow) {
      pyx::add_note_to_current(processing_note("image"));
      return error_set();
    }
    // Cloned under the shared borrow, so the engine receives a record local to this call and not a
    // reference into the Python object.
    const CoreImage record = image_record(image_object).clone();
    auto metadata = bound_or(*bound, 2, 0);
    if (!metadata) return error_set();
    // Converting a key can run a Python __index__ method while the borrow is held; if that method
    // calls submit on the same executor, it gets the borrow error.
    auto key = key_arg(bound->given(1) ? bound->get(1) : nullptr);
    if (!key) return error_set();
    auto id = pyx::without_gil(
        [&] { return executor_of(self).submit(record, std::move(*key), *metadata); });
    if (!id) return raise_batch_error(id.error());
    return PyLong_FromUnsignedLongLong(*id);
  });
}

PyResult<Ref> wrap_resident(std::shared_ptr<stream::GpuResidentImage> image) {
  auto type = gpu_image_type_object();
  if (!type) return error_set();
  return pyx::make_instance(reinterpret_cast<PyTypeObject*>(*type), GpuImagePayload{std::move(image)});
}

PyObject* executor_next_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("GpuBatchExecutor.next_result", NEXT_RESULT_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // Three outcomes follow: a failure raises, an empty optional becomes None, and a result
    // becomes a tuple.
    auto result = pyx::without_gil_to_wait([&] { return executor_of(self).next_result(); });
    if (!result) return raise_batch_error(result.error());
    if (!*result) return Ref::borrow(Py_None).release();
    stream::GpuBatchResult& r = **result;
    auto id = pyx::checked(PyLong_FromUnsignedLongLong(r.job_id));
    if (!id) return error_set();
    auto key = key_to_py(r.key);
    if (!key) return error_set();
    PyResult<Ref> image = error_set();
    if (auto* host = std::get_if<CoreImage>(&r.payload)) {
      image = wrap_image(std::move(*host));
    } else {
      image = wrap_resident(std::move(std::get<std::shared_ptr<stream::GpuResidentImage>>(r.payload)));
    }
    if (!image) return error_set();
    return PyTuple_Pack(3, id->get(), key->get(), image->get());
  });
}

PyObject* executor_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("GpuBatchExecutor.close", CLOSE_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // A close from another thread does not interrupt a waiting next_result: that call holds the
    // exclusive borrow, so close fails before reaching this line.
    pyx::without_gil_to_wait([&] { executor_of(self).close(); });
    return Ref::borrow(Py_None).release();
  });
}

PyObject* executor_set_resident_output(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("GpuBatchExecutor.set_resident_output", SET_RESIDENT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto resident = bound->convert(0, to_bool);
    if (!resident) return error_set();
    // Runs with the interpreter lock held. next_result looks at the payload of each result and not
    // at this setting, so it handles either kind whatever was set here.
    if (auto ok = executor_of(self).set_resident_output(*resident); !ok) return raise_batch_error(ok.error());
    return Ref::borrow(Py_None).release();
  });
}

PyObject* executor_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("GpuBatchExecutor.stats", STATS_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    // Shared, so several stats calls can overlap, but it still conflicts with the exclusive borrow
    // of a running submit or next_result.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const stream::GpuBatchStats s = executor_of(self).stats();
    const std::pair<const char*, std::uint64_t> entries[] = {
        {"gpu_bytes", s.gpu_bytes},           {"host_bytes", s.host_bytes},
        {"live_jobs", s.live_jobs},           {"in_flight", s.in_flight},
        {"submitted_jobs", s.submitted_jobs}, {"submissions", s.submissions},
        {"dispatches", s.dispatches},         {"upload_bytes", s.upload_bytes},
        {"readback_bytes", s.readback_bytes}, {"largest_submission", s.largest_submission},
    };
    auto dict = pyx::checked(PyDict_New());
    if (!dict) return error_set();
    for (const auto& [name, value] : entries) {
      auto v = pyx::checked(PyLong_FromUnsignedLongLong(value));
      if (!v) return error_set();
      if (PyDict_SetItemString(dict->get(), name, v->get()) < 0) return error_set();
    }
    return dict->release();
  });
}

// The type object keeps pointers into this table, so it must have static storage; the null entry
// marks its end. The flags must match the four-parameter signature of the functions.
PyMethodDef EXECUTOR_METHODS[] = {
    {"submit", fastcall(&executor_submit), METH_FASTCALL | METH_KEYWORDS, SUBMIT_DOC},
    {"next_result", fastcall(&executor_next_result), METH_FASTCALL | METH_KEYWORDS, NEXT_RESULT_DOC},
    {"close", fastcall(&executor_close), METH_FASTCALL | METH_KEYWORDS, CLOSE_DOC},
    {"set_resident_output", fastcall(&executor_set_resident_output), METH_FASTCALL | METH_KEYWORDS,
     SET_RESIDENT_DOC},
    {"stats", fastcall(&executor_stats), METH_FASTCALL | METH_KEYWORDS, STATS_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// GpuImage

PyObject* gpu_image_mode(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto text = pyx::new_str(pyx::payload_of<GpuImagePayload>(self).image->mode());
    if (!text) return error_set();
    return text->release();
  });
}

PyObject* gpu_image_size(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const auto& image = *pyx::payload_of<GpuImagePayload>(self).image;
    // Each k reads an unsigned long from a variable argument list, where nothing converts to the
    // expected type, so the casts must match the format.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(image.width()), static_cast<unsigned long>(image.height()));
  });
}

PyObject* gpu_image_download(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("GpuImage.download", DOWNLOAD_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // A copy of the shared pointer, so the device image stays alive during the unlocked wait
    // whatever happens to the payload.
    std::shared_ptr<stream::GpuResidentImage> image = pyx::payload_of<GpuImagePayload>(self).image;
    auto host = pyx::without_gil_to_wait([&] { return image->download(); });
    return image_result(std::move(host));
  });
}

PyMethodDef GPU_IMAGE_METHODS[] = {
    {"download", fastcall(&gpu_image_download), METH_FASTCALL | METH_KEYWORDS, DOWNLOAD_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The setters are null, so assigning to mode or size raises AttributeError in Python.
PyGetSetDef GPU_IMAGE_GETSET[] = {
    {"mode", &gpu_image_mode, nullptr, nullptr, nullptr},
    {"size", &gpu_image_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The lambda tells the cell how to build the class; the payload type given here must be the one
// that executor_new stores and executor_of reads.
PyResult<PyObject*> gpu_batch_executor_type_object() {
  static pyx::TypeCell cell;
  return cell.get([] {
    return pyx::create_class<ExecutorPayload>(
        {"GpuBatchExecutor", EXECUTOR_DOC, &executor_new, {}, EXECUTOR_METHODS, nullptr});
  });
}

PyResult<PyObject*> gpu_image_type_object() {
  static pyx::TypeCell cell;
  return cell.get([] {
    // The null in the place where GpuBatchExecutor passes executor_new means no constructor is
    // supplied here; instances are made by wrap_resident.
    return pyx::create_class<GpuImagePayload>({"GpuImage", nullptr, nullptr, {}, GPU_IMAGE_METHODS, GPU_IMAGE_GETSET});
  });
}

}  // namespace mavrel::bindings
