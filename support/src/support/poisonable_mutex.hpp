#pragma once
// A mutex that remembers that a holder left by an exception.
//
// Process-wide state behind a lock must not be trusted after a writer was
// interrupted half-way. A guard that is destroyed during stack unwinding marks
// the mutex poisoned; later holders see `poisoned()` and report the error the
// caller specifies instead of reading the state.
#include <atomic>
#include <exception>
#include <mutex>

namespace mavrel::support {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m) : m_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        m_->poisoned_.store(true, std::memory_order_release);
      }
    }
    // True when the state was poisoned before this guard took the lock.
    bool poisoned() const { return m_->poisoned_.load(std::memory_order_acquire); }

   private:
    PoisonableMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }
  // For tests and for code that must poison deliberately.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace mavrel::support
