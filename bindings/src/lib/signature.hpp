#pragma once
// Text signatures and the binding of call arguments to their parameters.
//
// Every Python-visible callable carries its text signature as the first line
// of its docstring ("new($cls, mode, size, color=None)\n--\n\n"); the
// interpreter shows it as `__text_signature__`, and the argument extractor
// reads the parameter names, the required ones and the keyword-only marker
// from the same text, so the two can never disagree.
//
// This header is free of the Python C API: it knows names and counts only,
// which keeps the binding rules and their TypeError texts testable on their own.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::bindings {

struct Parameter {
  std::string name;
  bool required = true;       // no default in the signature
  bool keyword_only = false;  // after a bare "*"
};

// The parameters of a text signature, without the receiver ("$self", "$cls").
class TextSignature {
 public:
  // Parses the signature on the first line of `doc` (everything up to the
  // first newline). A malformed signature is a programming error and throws
  // InvariantFailure.
  static TextSignature parse(std::string_view doc);

  const std::vector<Parameter>& parameters() const { return params_; }
  // Parameters that may be given by position (those before "*").
  std::size_t positional_count() const { return positional_; }
  // Positional parameters without a default.
  std::size_t required_positional_count() const { return required_positional_; }
  // The index of the parameter called `name`, if there is one.
  std::optional<std::size_t> find(std::string_view name) const;

 private:
  std::vector<Parameter> params_;
  std::size_t positional_ = 0;
  std::size_t required_positional_ = 0;
};

// Where the value of each parameter comes from after binding.
struct ArgumentSource {
  enum class From : std::uint8_t { Absent, Position, Keyword };
  From from = From::Absent;
  std::size_t index = 0;  // position in the positional or in the keyword list
};

// Binds `positional` positional arguments and the given keyword names to the
// parameters. On failure returns the TypeError message, prefixed with
// `display_name` and "()" ("Image.new() missing 1 required positional
// argument: 'size'"). `keywords` holds the keyword names in call order.
std::expected<std::vector<ArgumentSource>, std::string> bind_arguments(
    const TextSignature& signature, std::string_view display_name, std::size_t positional,
    const std::vector<std::string_view>& keywords);

}  // namespace mavrel::bindings
