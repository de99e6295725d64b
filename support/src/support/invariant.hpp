#pragma once
// Internal invariant failures: a broken precondition inside the library is a
// bug, never user input. It is thrown as InvariantFailure and the Python
// binding layer reports it as SystemError with the same text.
#include <stdexcept>
#include <string>

namespace mavrel {

class InvariantFailure : public std::logic_error {
 public:
  explicit InvariantFailure(const std::string& what) : std::logic_error(what) {}
  explicit InvariantFailure(const char* what) : std::logic_error(what) {}
};

// Throws InvariantFailure(message) unless cond holds.
inline void invariant(bool cond, const char* message) {
  if (!cond) [[unlikely]] throw InvariantFailure(message);
}

}  // namespace mavrel
