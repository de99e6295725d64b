/*
 * Builds the heap types of the binding classes, frees their instances and publishes each finished
 * type through a TypeCell. A class's accessor calls TypeCell::get with a callback that normally
 * reaches create_type, and the cell then keeps the resulting reference for good. The first caller
 * creates the type while others wait with the interpreter lock released. After that, get is a
 * single atomic load.
 */
#include "lib/classes.hpp"

#include <forward_list>
#include <string>
#include <vector>

namespace mavrel::bindings::pyx {
namespace detail {
namespace {

// No instance reports references to the cycle collector; a heap type's
// instances only keep their type alive.
int traverse_object(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type; free_object gives it back.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int clear_object(PyObject*) { return 0; }

// The constructor of a class that registers none.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guard_object([&]() -> PyResult<PyObject*> {
    auto* t = reinterpret_cast<PyObject*>(type);
    auto module = checked(PyObject_GetAttrString(t, "__module__"));
    if (!module) return error_set();
    auto qualname = checked(PyObject_GetAttrString(t, "__qualname__"));
    if (!qualname) return error_set();
    PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module->get(), qualname->get());
    return error_set();
  });
}

// Type names must outlive their types (the interpreter keeps a pointer to the
// PyType_Spec's name); types live for the process, so do their names.
const char* keep_name(std::string name) {
  static std::mutex mutex;
  // List nodes don't move when more names are added, so pointers handed out earlier stay valid; a
  // vector could relocate its strings.
  static std::forward_list<std::string> names;
  std::lock_guard lock(mutex);
  names.push_front(std::move(name));
  return names.front().c_str();
}

}  // namespace

PyResult<Ref> create_type(const ClassSpec& params, Py_ssize_t basicsize, destructor dealloc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse_object)});
  slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear_object)});
  if (params.doc) slots.push_back({Py_tp_doc, const_cast<char*>(params.doc)});
  // Without this slot the type would inherit object's constructor and could yield an instance
  // whose payload was never built.
  slots.push_back(
      {Py_tp_new, params.constructor ? reinterpret_cast<void*>(params.constructor) : reinterpret_cast<void*>(&refuse_new)});
  for (const PyType_Slot& s : params.slots) slots.push_back(s);
  if (params.methods) slots.push_back({Py_tp_methods, params.methods});
  if (params.getset) slots.push_back({Py_tp_getset, params.getset});
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{};
  // The interpreter splits the name at its last dot, so "builtins.Image" gets `__module__`
  // "builtins" and `__name__` "Image".
  type_spec.name = keep_name(std::string("builtins.") + params.name);
  type_spec.basicsize = static_cast<int>(basicsize);
  type_spec.itemsize = 0;
  // Leaving out Py_TPFLAGS_BASETYPE is what forbids subclassing. Py_TPFLAGS_HAVE_GC requires the
  // traverse slot set above.
  type_spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type_spec.slots = slots.data();
  return checked(PyType_FromSpec(&type_spec));
}

void report_dropped_on_other_thread(const char* backing_name) {
  SavedError saved;  // a deallocation may happen while an exception is being raised
  raise(PyExc_RuntimeError, std::string(backing_name) + " is unsendable, but is being dropped on another thread");
  // A deallocator can't return an error, so the exception goes to the unraisable hook.
  PyErr_WriteUnraisable(nullptr);
}

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // Must come last: the instance's reference may be the final one keeping the type alive, and the
  // free function comes from that type.
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace detail

PyResult<PyObject*> TypeCell::get(support::FunctionRef<PyResult<Ref>()> create) {
  // Pairs with the release store below, so a thread that sees the pointer also sees the finished
  // type.
  if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
  const std::uint64_t self = current_thread_id();
  {
    std::unique_lock lock(mutex_);
    while (busy_) {
      // Creation can run Python code that leads back here; waiting for itself, this thread would
      // never wake.
      if (creator_ == self) {
        lock.unlock();
        return raise(PyExc_RuntimeError, "type object requested again while it is being created");
      }
      // `mutex_` is dropped before the interpreter lock changes hands, and `wait_lock` is
      // destroyed before `released`. Holding one while waiting for the other could deadlock two
      // threads.
      lock.unlock();
      {
        GilRelease released(GilRelease::Purpose::Wait);
        std::unique_lock wait_lock(mutex_);
        ready_.wait(wait_lock, [&] { return !busy_; });
      }
      lock.lock();
    }
    // The creator waited for may have succeeded. If it failed, the value is still null and this
    // thread takes over.
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    busy_ = true;
    creator_ = self;
  }

  PyResult<Ref> made = error_set();
  try {
    made = create();
  } catch (...) {
    // An exception escaping here would leave `busy_` set and every later caller waiting.
    raise_from_current_cpp_exception();
    made = error_set();
  }

  // The cell takes over the reference and doesn't drop it, which keeps the borrowed pointers it
  // returns valid.
  PyObject* value = made ? made->release() : nullptr;
  {
    std::lock_guard lock(mutex_);
    if (value) value_.store(value, std::memory_order_release);
    busy_ = false;
    creator_ = 0;
  }
  ready_.notify_all();
  if (!value) return error_set();
  return value;
}

PyTypeObject* type_or_die(PyResult<PyObject*> type, const char* class_name) {
  if (type) return reinterpret_cast<PyTypeObject*>(*type);
  PyErr_WriteUnraisable(nullptr);
  unrecoverable(std::string("failed to create type object for `") + class_name + "`");
}

// Name and base matter only on the creating call; later calls return whatever the cell already
// holds.
PyObject* exception_type(TypeCell& cell, const char* qualified_name, PyObject* base) {
  auto type = cell.get([&]() -> PyResult<Ref> {
    return checked(PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr));
  });
  if (!type) unrecoverable("Failed to initialize new exception type.");
  return *type;
}

}  // namespace mavrel::bindings::pyx
