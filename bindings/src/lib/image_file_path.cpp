#include "lib/image_file_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "support/buffers.hpp"

namespace mavrel::bindings {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

namespace {

constexpr const char* NUL_IN_PATH = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The bytes of a bytes object (valid while the object lives).
PyResult<std::string_view> bytes_view(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// The native form of a path given as text: the file-system encoding with
// its escapes for undecodable bytes; a str holding lone surrogates that this
// encoding cannot carry is written as their UTF-8-like form instead, so that
// every str names some path.
PyResult<std::string> native_path_of(PyObject* text) {
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(text));
  if (!encoded) {
    PyErr_Clear();
    encoded = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!encoded) return error_set();
  }
  auto view = bytes_view(encoded.get());
  if (!view) return error_set();
  return std::string(*view);
}

// ---------------------------------------------------------------------------
// Path components

enum class ComponentKind : std::uint8_t { Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;
};

// The components of a path: a leading "/" is the root, a leading "." (alone
// or before a separator) the current directory; empty parts and every later
// "." are skipped.
std::vector<Component> components_of(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentKind::Root, path.substr(0, 1)});
    i = 1;
  }
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      if (i == 0) out.push_back({ComponentKind::Current, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::Parent, part});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::Normal, part});
    }
    i = end + 1;
  }
  return out;
}

std::expected<void, FileFailure> failure_from_errno() {
  const int code = errno;
  return std::unexpected(FileFailure{code, std::strerror(code)});
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8

std::optional<Utf8Failure> find_utf8_failure(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto fail = [&](std::optional<std::size_t> len) { return Utf8Failure{start, len}; };
    // Continuation bytes are 0x80..0xBF.
    auto continuation = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    else return fail(1);
    if (start + 1 >= n) return fail(std::nullopt);
    const unsigned char second = s[start + 1];
    bool second_ok = false;
    switch (width) {
      case 2: second_ok = continuation(second); break;
      case 3:
        // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
        if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
        else if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
        else second_ok = continuation(second);
        break;
      default:
        // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
        if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
        else if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
        else second_ok = continuation(second);
        break;
    }
    if (!second_ok) return fail(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= n) return fail(std::nullopt);
      if (!continuation(s[start + k])) return fail(k);
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string utf8_failure_text(const Utf8Failure& failure) {
  if (failure.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*failure.error_len) + " bytes from index " +
           std::to_string(failure.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(failure.valid_up_to);
}

// ---------------------------------------------------------------------------
// fp

PyResult<std::optional<PathArg>> extract_path_arg(PyObject* fp) {
  Ref fs = Ref::steal(PyOS_FSPath(fp));
  if (!fs) PyErr_Clear();
  if (fs && PyUnicode_Check(fs.get())) {
    auto native = native_path_of(fs.get());
    if (!native) return error_set();
    PathArg out;
    out.native = std::move(*native);
    out.text = std::move(fs);
    return std::optional<PathArg>(std::move(out));
  }
  if (!PyBytes_Check(fp)) return std::optional<PathArg>();

  auto view = bytes_view(fp);
  if (!view) return error_set();
  if (has_nul(*view)) return pyx::raise(PyExc_ValueError, "embedded null byte");
  if (const auto failure = find_utf8_failure(*view)) {
    return pyx::raise(PyExc_ValueError, utf8_failure_text(*failure));
  }
  auto text = pyx::checked(PyUnicode_DecodeUTF8(view->data(), static_cast<Py_ssize_t>(view->size()), "strict"));
  if (!text) return error_set();
  PathArg out;
  out.native = std::string(*view);
  out.text = std::move(*text);
  out.bytes_given = Ref::borrow(fp);
  return std::optional<PathArg>(std::move(out));
}

// ---------------------------------------------------------------------------
// Path parts

std::optional<std::string> path_parent(std::string_view path) {
  std::vector<Component> parts = components_of(path);
  if (parts.empty() || parts.back().kind == ComponentKind::Root) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (const Component& c : parts) {
    if (c.kind == ComponentKind::Root) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c.text);
  }
  return out;
}

std::optional<std::string> path_extension(std::string_view path) {
  const std::vector<Component> parts = components_of(path);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal) return std::nullopt;
  const std::string_view name = parts.back().text;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (find_utf8_failure(extension)) return std::nullopt;
  return std::string(extension);
}

// ---------------------------------------------------------------------------
// File services

std::expected<image::Bytes, FileFailure> read_whole_file(const std::string& path) {
  if (has_nul(path)) return std::unexpected(FileFailure{0, NUL_IN_PATH});
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(failure_from_errno().error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  image::Bytes out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
    // The read fills every page of the reserved room; fresh pages would
    // otherwise fault in one by one inside it.
    support::prefault_for_writing(out.data(), out.capacity());
  }
  // Read into the room reserved for the file's size; past it (a file that
  // grew, or one whose size is not known) through a chunk buffer, so that
  // the end of the file never costs a reallocation of the whole buffer.
  constexpr std::size_t CHUNK = std::size_t{1} << 16;
  std::vector<std::uint8_t> chunk;
  for (;;) {
    const std::size_t old = out.size();
    const std::size_t room = out.capacity() - old;
    std::uint8_t* target = nullptr;
    std::size_t want = 0;
    if (room > 0) {
      out.resize(old + room);
      target = out.data() + old;
      want = room;
    } else {
      if (chunk.empty()) chunk.resize(CHUNK);
      target = chunk.data();
      want = CHUNK;
    }
    const ssize_t got = ::read(fd, target, want);
    const int code = errno;
    if (room > 0) out.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0) {
      if (code == EINTR) continue;
      return std::unexpected(FileFailure{code, std::strerror(code)});
    }
    if (got == 0) break;
    if (room == 0) out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  return out;
}

std::expected<void, FileFailure> write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (has_nul(path)) return std::unexpected(FileFailure{0, NUL_IN_PATH});
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure_from_errno();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      auto failed = failure_from_errno();
      ::close(fd);
      return failed;
    }
    if (put == 0) {
      ::close(fd);
      return std::unexpected(FileFailure{0, "failed to write whole buffer"});
    }
    done += static_cast<std::size_t>(put);
  }
  // A failing close can be the first report of a failed write (full disk,
  // network file systems): the save is then not done.
  if (::close(fd) != 0 && errno != EINTR) return failure_from_errno();
  return {};
}

bool is_existing_directory(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

CoreError file_failure_error(FileFailure failure) {
  if (failure.code != 0) return CoreError::Io(OsIoError::from_errno(failure.code));
  return CoreError::Io(std::make_shared<const OsIoError>(OsIoError{0, std::move(failure.message)}));
}

}  // namespace mavrel::bindings
