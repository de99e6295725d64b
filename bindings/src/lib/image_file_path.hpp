#pragma once
// The file end of `Image.open` and `Image.save`: what an `fp` argument is
// (a path or a file object), the parts of a path that the save checks read
// (parent directory, extension), and the platform's file services, which run
// with the interpreter lock released.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "image/image.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// A path given as `fp`.
struct PathArg {
  std::string native;    // the bytes handed to the operating system
  pyx::Ref text;         // the path as a str (the decoded text of a bytes path)
  pyx::Ref bytes_given;  // the bytes object itself, when `fp` was one
};

// Classifies `fp`, tried in this order: the path protocol giving a str (any
// str, lone surrogates included); a bytes object, which must hold no NUL
// byte (ValueError "embedded null byte") and be valid UTF-8 (ValueError with
// the UTF-8 decoding text); anything else is a file object (none). A failure
// of the path protocol is discarded.
pyx::PyResult<std::optional<PathArg>> extract_path_arg(PyObject* fp);

// Where the first invalid UTF-8 sequence of `bytes` starts and, unless the
// input ends inside a sequence that could still be completed, how many bytes
// form the invalid sequence (1 to 3). None for valid UTF-8.
struct Utf8Failure {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};
std::optional<Utf8Failure> find_utf8_failure(std::string_view bytes);
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}".
std::string utf8_failure_text(const Utf8Failure& failure);

// The parent directory of a path, by its components (repeated separators
// and "." components after the first are ignored): none when the path has
// no components or ends at the root; otherwise the path without its last
// component, which is empty for a bare file name.
std::optional<std::string> path_parent(std::string_view path);
// The extension of the final component: the text after its last ".".
// None when the final component is not a plain name (".." or the root), has
// no ".", has its only "." first, or when the extension is not UTF-8.
std::optional<std::string> path_extension(std::string_view path);

// ---------------------------------------------------------------------------
// File services. None touches a Python object: call them with the lock
// released.

// A failure of the operating system: its error code (0 when the failure is
// not the system's, such as a path holding a NUL byte) and its text.
struct FileFailure {
  int code = 0;
  std::string message;
};

// The whole file.
std::expected<image::Bytes, FileFailure> read_whole_file(const std::string& path);
// Creates or truncates the file and writes every byte.
std::expected<void, FileFailure> write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes);
// Whether the path names an existing directory (links followed).
bool is_existing_directory(const std::string& path);
// Whether querying the path's metadata (links followed) succeeds.
bool path_exists(const std::string& path);

// The core error of a file failure: Io with the system's code and text.
CoreError file_failure_error(FileFailure failure);

}  // namespace mavrel::bindings
