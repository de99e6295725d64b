#pragma once
// Naming the input a fuzz run is on, so that when a sanitizer ends the
// process the input survives it: AddressSanitizer's death callback prints how
// to regenerate the input, and the journal keeps its bytes on disk.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz.hpp"

namespace mavrel::codecs::fuzz {

// Installs the death callback once per process (it prints the input's seed
// and number).
void report_deaths();

// The input now being exercised, for the death callback's message.
void set_current_input(const FuzzTarget& target, std::uint64_t seed, std::uint64_t index);
void clear_current_input();

// Keeps the input being exercised in <folder>/<name>-<seed>.current and its
// number in <folder>/<name>-<seed>.current-index, rewritten before every
// input and removed at a normal end: when an input ends the process in a way
// no callback sees (an UndefinedBehaviorSanitizer report, a signal, a kill),
// the files still hold it (scripts/fuzz keeps them as the reproducer).
class InputJournal {
 public:
  InputJournal(const std::string& folder, const FuzzTarget& target, std::uint64_t seed);
  ~InputJournal();
  InputJournal(const InputJournal&) = delete;
  InputJournal& operator=(const InputJournal&) = delete;
  void record(std::uint64_t index, std::span<const std::uint8_t> bytes);

 private:
  std::string input_path_;
  std::string index_path_;
  int input_fd_ = -1;
  int index_fd_ = -1;
};

// `folder`/<name>-<seed>-<index><suffix>.<name>, with a text file beside it
// holding `why`. Returns the path of the input's copy.
std::string save_input(const std::string& folder, const FuzzTarget& target, std::uint64_t seed, std::uint64_t index,
                       std::span<const std::uint8_t> bytes, const std::string& suffix, const std::string& why);

}  // namespace mavrel::codecs::fuzz
