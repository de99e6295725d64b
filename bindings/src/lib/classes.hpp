#pragma once
// Binding classes: the instance layout, heap type objects built from a
// `PyType_Spec`, the process-wide cells that hold them, and thread-bound
// instances.
//
// Every class is a heap type named "builtins.<Name>", based on `object`, with
// garbage-collector support, not usable as a base class, with no instance
// `__dict__` and no weak references. An instance is an `Object<P>`: the
// object header, the borrow flag, the creating thread and the payload P.
#include <concepts>
#include <condition_variable>
#include <mutex>
#include <span>

#include "lib/pyx.hpp"
#include "support/function_ref.hpp"

namespace mavrel::bindings::pyx {

struct ObjectHead {
  PyObject ob_base;
  BorrowFlag borrow;
  std::uint64_t owner_thread;  // the creating thread
  bool live;                   // the payload is constructed
};

template <class P>
struct Object {
  ObjectHead head;
  alignas(P) unsigned char storage[sizeof(P)];

  P& payload() { return *std::launder(reinterpret_cast<P*>(storage)); }
};

// A payload whose instances belong to their creating thread names its
// backing type: `static constexpr const char* BACKING_TYPE_NAME = "_core::PyFont";`.
template <class P>
concept ThreadBound = requires {
  { P::BACKING_TYPE_NAME } -> std::convertible_to<const char*>;
};

template <class P>
Object<P>* object_of(PyObject* o) {
  return reinterpret_cast<Object<P>*>(o);
}

template <class P>
P& payload_of(PyObject* o) {
  return object_of<P>(o)->payload();
}

inline BorrowFlag& borrow_flag_of(PyObject* o) { return reinterpret_cast<ObjectHead*>(o)->borrow; }

// Every method and slot of a thread-bound instance starts with this check.
template <ThreadBound P>
PyResult<void> check_owner_thread(PyObject* self) {
  if (object_of<P>(self)->head.owner_thread != current_thread_id()) {
    return raise_sent_to_other_thread(P::BACKING_TYPE_NAME);
  }
  return {};
}

// Allocates an instance of `type` through its allocation slot and moves the
// payload in (borrow flag 0, owned by the calling thread). If the allocation
// fails the payload is destroyed and the allocation's error returned.
template <class P>
PyResult<Ref> make_instance(PyTypeObject* type, P&& payload) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref o = Ref::steal(alloc(type, 0));
  if (!o) return error_set();
  auto* obj = object_of<std::remove_cvref_t<P>>(o.get());
  new (&obj->head.borrow) BorrowFlag();
  obj->head.owner_thread = current_thread_id();
  new (obj->storage) std::remove_cvref_t<P>(std::forward<P>(payload));
  obj->head.live = true;
  return o;
}

// ---------------------------------------------------------------------------
// Type objects

struct ClassSpec {
  const char* name;                     // the bare class name, "Image"
  const char* doc = nullptr;            // text signature line, "--", empty line, docstring
  newfunc constructor = nullptr;        // nullptr: calling the class raises TypeError
  std::span<const PyType_Slot> slots = {};  // __repr__, __iter__, number slots, ...
  PyMethodDef* methods = nullptr;       // null-terminated
  PyGetSetDef* getset = nullptr;        // null-terminated
};

namespace detail {
PyResult<Ref> create_type(const ClassSpec& params, Py_ssize_t basicsize, destructor dealloc);
void report_dropped_on_other_thread(const char* backing_name);
void free_object(PyObject* self);

template <class P>
void dealloc_object(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* obj = object_of<P>(self);
  if (obj->head.live) {
    bool destroy = true;
    if constexpr (ThreadBound<P>) {
      // Leave the payload alone on a foreign thread: it may only be touched
      // by the thread that made it. Its resources stay allocated.
      if (obj->head.owner_thread != current_thread_id()) {
        destroy = false;
        report_dropped_on_other_thread(P::BACKING_TYPE_NAME);
      }
    }
    if (destroy) obj->payload().~P();
    obj->head.live = false;
  }
  free_object(self);
}
}  // namespace detail

// Creates the heap type of a class whose instances carry payload P.
template <class P>
PyResult<Ref> create_class(const ClassSpec& params) {
  return detail::create_type(params, static_cast<Py_ssize_t>(sizeof(Object<P>)), &detail::dealloc_object<P>);
}

// A process-wide cell holding a type object (or an exception type) from its
// first use to the end of the process. Creation runs once: a thread that
// finds another thread creating releases the interpreter lock while it waits.
// A failed creation stores nothing; the next use tries again.
class TypeCell {
 public:
  // The cell's object as a borrowed reference, valid for the process.
  PyResult<PyObject*> get(support::FunctionRef<PyResult<Ref>()> create);

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::condition_variable ready_;
  bool busy_ = false;
  std::uint64_t creator_ = 0;
};

// For bindings that need a type to build their result: a type object that
// cannot be created is unrecoverable. The creation error goes to the
// unraisable hook, "failed to create type object for `<Name>`" to standard
// error, and the process stops.
PyTypeObject* type_or_die(PyResult<PyObject*> type, const char* class_name);

// An exception type "<module>.<Name>" with the given base, no docstring and
// no class dict, created on first use. It cannot fail for any reason but
// memory exhaustion, which stops the process ("Failed to initialize new
// exception type.").
PyObject* exception_type(TypeCell& cell, const char* qualified_name, PyObject* base);

}  // namespace mavrel::bindings::pyx
