#include "lib/logging_bridge.hpp"

#include <array>
#include <atomic>
#include <string>
#include <unordered_map>

#include "support/log.hpp"

namespace mavrel::bindings {

using pyx::Ref;
using support::LogLevel;

namespace {

constexpr std::size_t LEVEL_COUNT = 6;

// Python's numeric levels for the facade's levels (Off unused).
constexpr std::array<int, LEVEL_COUNT> PYTHON_LEVEL = {0, 40, 30, 20, 10, 5};

struct TargetLogger {
  Ref logger;
  std::array<bool, LEVEL_COUNT> enabled{};
};

class Bridge {
 public:
  explicit Bridge(Ref logging) : logging_(std::move(logging)) {}

  // With the interpreter lock held.
  void emit(std::string_view target, LogLevel level, std::string_view message) {
    const TargetLogger* entry = lookup(target);
    if (!entry || !entry->enabled[static_cast<std::size_t>(level)]) return;
    Ref logger = Ref::borrow(entry->logger.get());
    if (!forward(logger.get(), target, PYTHON_LEVEL[static_cast<std::size_t>(level)], message)) {
      PyErr_WriteUnraisable(logger.get());
    }
  }

 private:
  // The cached logger of a target, made on its first record. The cache only
  // grows; element addresses stay valid across insertions.
  const TargetLogger* lookup(std::string_view target) {
    std::string key(target);
    if (auto it = cache_.find(key); it != cache_.end()) return &it->second;

    std::string name;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
        name += '.';
        ++i;
      } else {
        name += target[i];
      }
    }
    TargetLogger made;
    auto py_name = pyx::new_str(name);
    if (!py_name) return report_failure();
    made.logger = Ref::steal(PyObject_CallMethod(logging_.get(), "getLogger", "O", py_name->get()));
    if (!made.logger) return report_failure();
    for (std::size_t level = 1; level < LEVEL_COUNT; ++level) {
      Ref on = Ref::steal(PyObject_CallMethod(made.logger.get(), "isEnabledFor", "i", PYTHON_LEVEL[level]));
      if (!on) return report_failure();
      const int truth = PyObject_IsTrue(on.get());
      if (truth < 0) return report_failure();
      made.enabled[level] = truth == 1;
    }
    // Another record of the same target may have filled the entry while
    // Python code ran above; the first one stays.
    return &cache_.try_emplace(std::move(key), std::move(made)).first->second;
  }

  static const TargetLogger* report_failure() {
    PyErr_WriteUnraisable(nullptr);
    return nullptr;
  }

  static bool forward(PyObject* logger, std::string_view target, int level, std::string_view message) {
    auto name = Ref::steal(PyObject_GetAttrString(logger, "name"));
    if (!name) return false;
    auto pathname = pyx::new_str(target);
    if (!pathname) return false;
    auto msg = pyx::new_str(message);
    if (!msg) return false;
    auto level_obj = Ref::steal(PyLong_FromLong(level));
    auto lineno = Ref::steal(PyLong_FromLong(0));
    if (!level_obj || !lineno) return false;
    Ref make_record = Ref::steal(PyUnicode_FromString("makeRecord"));
    if (!make_record) return false;
    // makeRecord(name, level, fn, lno, msg, args, exc_info)
    Ref record = Ref::steal(PyObject_CallMethodObjArgs(logger, make_record.get(), name.get(), level_obj.get(),
                                                       pathname->get(), lineno.get(), msg->get(), Py_None,
                                                       Py_None, nullptr));
    if (!record) return false;
    Ref handled = Ref::steal(PyObject_CallMethod(logger, "handle", "O", record.get()));
    return static_cast<bool>(handled);
  }

  Ref logging_;
  std::unordered_map<std::string, TargetLogger> cache_;
};

std::atomic<Bridge*> g_bridge{nullptr};

// Takes the interpreter lock on any thread, also one that Python never saw.
class GilEnsure {
 public:
  GilEnsure() : state_(PyGILState_Ensure()) {}
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;
  ~GilEnsure() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

void forward_record(std::string_view target, LogLevel level, std::string_view message) {
  if (level == LogLevel::Off || level > LogLevel::Debug) return;
  Bridge* bridge = g_bridge.load(std::memory_order_acquire);
  if (!bridge || !Py_IsInitialized()) return;
  GilEnsure gil;
  pyx::SavedError saved;  // a record may be logged while an exception is being raised
  try {
    bridge->emit(target, level, message);
  } catch (...) {
    // Logging never fails the code that logs (only memory exhaustion gets here).
    PyErr_Clear();
  }
}

// Interpreter shutdown: records from threads still running must not reach an
// interpreter that is going away.
PyObject* stop_forwarding(PyObject*, PyObject*) {
  support::set_log_sink(nullptr, LogLevel::Off);
  Py_RETURN_NONE;
}

PyMethodDef STOP_FORWARDING_DEF = {"_stop_log_forwarding", &stop_forwarding, METH_NOARGS, nullptr};

pyx::PyResult<void> register_shutdown_hook() {
  auto atexit = pyx::checked(PyImport_ImportModule("atexit"));
  if (!atexit) return pyx::error_set();
  auto hook = pyx::checked(PyCFunction_NewEx(&STOP_FORWARDING_DEF, nullptr, nullptr));
  if (!hook) return pyx::error_set();
  auto done = pyx::checked(PyObject_CallMethod(atexit->get(), "register", "O", hook->get()));
  if (!done) return pyx::error_set();
  return {};
}

}  // namespace

pyx::PyResult<void> install_logging_bridge() {
  if (g_bridge.load(std::memory_order_acquire)) return {};
  auto logging = pyx::checked(PyImport_ImportModule("logging"));
  if (!logging) {
    pyx::add_note_to_current("Failed to initialize python logging");
    return pyx::error_set();
  }
  if (auto ok = register_shutdown_hook(); !ok) return pyx::error_set();
  // Runs with the interpreter lock held, so no other installation races this
  // one. The bridge is never destroyed.
  g_bridge.store(new Bridge(std::move(*logging)), std::memory_order_release);
  support::set_log_sink(&forward_record, LogLevel::Debug);
  return {};
}

}  // namespace mavrel::bindings
