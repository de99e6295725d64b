// mavrel_font_fuzz: the font fuzzer as a command, for runs longer than the
// test suite's (scripts/fuzz drives it beside the decoder fuzzer).
//
//   mavrel_font_fuzz --format NAME [--seed N] [--count N | --seconds S | --index N]
//                    [--out DIR] [--slow-ms N]
//   mavrel_font_fuzz --format NAME --replay FILE...
//   mavrel_font_fuzz --list
//
// The seeds include the fonts made by fontengine/tests/fonts/make_test_fonts.py
// in the folder MAVREL_TEST_FONTS names (scripts/fuzz makes them first).
// Runs inputs 0, 1, 2, ... of the run from the seed until the count or the
// time is reached (--index runs that one input); --replay runs the files
// given. Each input that fails a check or takes more than --slow-ms is
// written to DIR as NAME-SEED-INDEX.NAME with a text file saying why; the
// input being run is kept in DIR/NAME-SEED.current (its number in
// .current-index) until the run ends normally, so an input that ends the
// process is still there. The output ends with the line
// "NAME seed N: I inputs, F findings"; the exit status is 0 without findings,
// 1 with findings and 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "font_fuzz.hpp"

namespace fz = mavrel::fontengine::fuzz;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "mavrel_font_fuzz: %s\nformats:", why);
  for (const auto& t : fz::font_fuzz_targets()) std::fprintf(stderr, " %s", t.name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') usage("a whole number was expected");
  return v;
}

void write_file(const std::string& path, const fz::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  const fz::FontFuzzTarget* target = nullptr;
  std::uint64_t seed = 1, count = 1000, slow_ms = 2000;
  double seconds = 0;
  std::optional<std::uint64_t> index;
  std::string out = ".";
  std::vector<std::string> replay;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("a value must follow " + a).c_str());
      return argv[++i];
    };
    if (a == "--list") {
      for (const auto& t : fz::font_fuzz_targets()) std::printf("%s\n", t.name);
      return 0;
    } else if (a == "--format") {
      target = fz::find_font_target(value());
      if (target == nullptr) usage("unknown format");
    } else if (a == "--seed") {
      seed = number(value());
    } else if (a == "--count") {
      count = number(value());
    } else if (a == "--seconds") {
      seconds = static_cast<double>(number(value()));
    } else if (a == "--index") {
      index = number(value());
    } else if (a == "--out") {
      out = value();
    } else if (a == "--slow-ms") {
      slow_ms = number(value());
    } else if (a == "--replay") {
      while (i + 1 < argc) replay.emplace_back(argv[++i]);
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (target == nullptr) usage("--format is required");
  const std::string stem = std::string(target->name) + "-" + std::to_string(seed);

  std::uint64_t inputs = 0, findings = 0;
  const auto run_one = [&](const fz::Bytes& input, const std::string& name) {
    const auto start = Clock::now();
    const fz::FontExerciseReport r = target->exercise(input);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ++inputs;
    std::string why;
    for (const auto& f : r.findings) why += f + "\n";
    if (static_cast<std::uint64_t>(ms) > slow_ms) why += "runs longer than " + std::to_string(slow_ms) + " ms\n";
    if (!why.empty()) {
      ++findings;
      write_file(out + "/" + name + "." + target->name, input);
      write_text(out + "/" + name + ".txt", why);
      std::printf("%s: %s", name.c_str(), why.c_str());
    }
  };
  if (!replay.empty()) {
    for (const std::string& path : replay) {
      std::ifstream in(path, std::ios::binary);
      const fz::Bytes input{std::istreambuf_iterator<char>(in), {}};
      run_one(input, "replay-" + std::to_string(inputs));
    }
  } else {
    const std::vector<fz::Bytes> seeds = target->seeds();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const std::uint64_t first = index.value_or(0);
    const std::uint64_t last = index ? first + 1 : (seconds > 0 ? UINT64_MAX : count);
    for (std::uint64_t i = first; i < last; ++i) {
      if (seconds > 0 && !index && Clock::now() >= end) break;
      const fz::Bytes input = fz::generate_input(*target, seeds, seed, i);
      write_file(out + "/" + stem + ".current", input);
      write_text(out + "/" + stem + ".current-index", std::to_string(i) + "\n");
      run_one(input, stem + "-" + std::to_string(i));
    }
    std::remove((out + "/" + stem + ".current").c_str());
    std::remove((out + "/" + stem + ".current-index").c_str());
  }
  std::printf("%s seed %llu: %llu inputs, %llu findings\n", target->name, static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(findings));
  return findings == 0 ? 0 : 1;
}
