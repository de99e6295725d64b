/*
 * Keeps track of the input under test in two independent ways. A global record of target, seed and
 * index feeds a message printed to stderr when the sanitizer ends the process, while the journal
 * holds the raw bytes and the index in two files that are overwritten in place. The message
 * appears only if report_deaths has run and set_current_input has named a target. Separately,
 * save_input writes a permanent copy with a text note.
 */
#include "report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define MAVREL_FUZZ_DEATH_CALLBACK 1
#endif

namespace mavrel::codecs::fuzz {
namespace {

// Read by the death callback, which runs on whichever thread the sanitizer
// stopped; written only between inputs.
struct Current {
  const FuzzTarget* target = nullptr;
  std::uint64_t seed = 0;
  std::uint64_t index = 0;
};
Current g_current;

void on_death() {
  const Current& c = g_current;
  // A null target means no input is in progress, so a death outside a run prints nothing.
  if (c.target == nullptr) return;
  std::fprintf(stderr,
               "\nfuzz: the process ended on input %llu of the %s run from seed %llu "
               "(mavrel_fuzz --format %s --seed %llu --index %llu regenerates it)\n",
               static_cast<unsigned long long>(c.index), c.target->name, static_cast<unsigned long long>(c.seed),
               c.target->name, static_cast<unsigned long long>(c.seed), static_cast<unsigned long long>(c.index));
}

// Replaces the whole content of `fd` with `bytes`.
void rewrite(int fd, std::span<const std::uint8_t> bytes) {
  if (fd < 0) return;
  std::size_t done = 0;
  // pwrite may store fewer bytes than asked, so the loop resumes at the explicit offset done; the
  // descriptor's own position never matters. Cutting the length comes last: after a 300-byte
  // input, a 100-byte one overwrites the front and ftruncate drops the 200 stale bytes.
  while (done < bytes.size()) {
    const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  (void)ftruncate(fd, static_cast<off_t>(bytes.size()));
}

}  // namespace

void report_deaths() {
#ifdef MAVREL_FUZZ_DEATH_CALLBACK
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_set_death_callback(on_death); });
#endif
}

void set_current_input(const FuzzTarget& target, std::uint64_t seed, std::uint64_t index) {
  // Only the address is kept, so the target must stay alive until it is replaced or cleared.
  g_current.target = &target;
  g_current.seed = seed;
  g_current.index = index;
}

InputJournal::InputJournal(const std::string& folder, const FuzzTarget& target, std::uint64_t seed)
    : input_path_(folder + "/" + target.name + "-" + std::to_string(seed) + ".current"),
      index_path_(input_path_ + "-index") {
  // A failed open leaves a negative descriptor, which rewrite and the destructor both skip.
  input_fd_ = ::open(input_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  index_fd_ = ::open(index_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

InputJournal::~InputJournal() {
  for (int fd : {input_fd_, index_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  std::remove(input_path_.c_str());
  std::remove(index_path_.c_str());
}

void InputJournal::record(std::uint64_t index, std::span<const std::uint8_t> bytes) {
  const std::string text = std::to_string(index) + "\n";
  rewrite(index_fd_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  rewrite(input_fd_, bytes);
}

// Resetting the target alone is enough, since on_death checks it before using seed or index.
void clear_current_input() { g_current.target = nullptr; }

std::string save_input(const std::string& folder, const FuzzTarget& target, std::uint64_t seed, std::uint64_t index,
                       std::span<const std::uint8_t> bytes, const std::string& suffix, const std::string& why) {
  // For name png, seed 7, index 42 and suffix -a, the stem ends in png-7-42-a, giving
  // png-7-42-a.png and png-7-42-a.txt.
  const std::string stem = folder + "/" + target.name + "-" + std::to_string(seed) + "-" + std::to_string(index) + suffix;
  const std::string path = stem + "." + target.name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  std::ofstream(stem + ".txt") << why << "\n";
  return path;
}

}  // namespace mavrel::codecs::fuzz
