// mavrel_fuzz: the decoder fuzzer as a command, for runs longer than the
// test suite's (scripts/fuzz drives it).
//
//   mavrel_fuzz --format NAME [--seed N] [--count N | --seconds S | --index N]
//               [--out DIR] [--max-pixels N] [--slow-ms N] [--hang-ms N]
//   mavrel_fuzz --format NAME --replay FILE...
//   mavrel_fuzz --format NAME --write-seeds DIR
//   mavrel_fuzz --list
//
// Runs inputs 0, 1, 2, ... of the run from the seed until the count or the
// time is reached (--index runs that one input); --replay runs the files
// given; --write-seeds writes the format's seed files to DIR; --list prints
// the format names. Each input that fails a check or uses more than
// --slow-ms of processor time (all threads of the process together, so that
// waiting for a processor on a busy machine does not count) is written to DIR with a text file saying why; the input being
// run is kept in DIR/NAME-SEED.current (its number in .current-index) until
// the run ends normally, so an input that ends the process (a sanitizer
// report, or longer than --hang-ms) is still there. The output ends with the lines
// "NAME seed N: O opened, L loaded, S saved and reopened" and
// "NAME seed N: I inputs, F findings"; the exit status is 0 without findings,
// 1 with findings, 2 for a usage error and 3 when an input hung.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "fuzz.hpp"
#include "report.hpp"

namespace fz = mavrel::codecs::fuzz;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  const fz::FuzzTarget* target = nullptr;
  std::uint64_t seed = 1;
  std::uint64_t count = 1000;
  double seconds = 0;
  std::optional<std::uint64_t> index;
  std::string out;
  std::uint64_t max_pixels = fz::ExerciseLimits{}.max_pixels;
  std::uint64_t slow_ms = 2000;
  std::uint64_t hang_ms = 60000;
  std::vector<std::string> replay;
  std::string write_seeds;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "mavrel_fuzz: %s\nformats:", why);
  for (const auto& t : fz::fuzz_targets()) std::fprintf(stderr, " %s", t.name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') usage("a whole number was expected");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("a value must follow " + a).c_str());
      return argv[++i];
    };
    if (a == "--list") {
      for (const auto& t : fz::fuzz_targets()) std::printf("%s\n", t.name);
      std::exit(0);
    } else if (a == "--format") {
      o.target = fz::find_target(value());
      if (o.target == nullptr) usage("unknown format");
    } else if (a == "--seed") {
      o.seed = number(value());
    } else if (a == "--count") {
      o.count = number(value());
    } else if (a == "--seconds") {
      o.seconds = static_cast<double>(number(value()));
    } else if (a == "--index") {
      o.index = number(value());
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--max-pixels") {
      o.max_pixels = number(value());
    } else if (a == "--slow-ms") {
      o.slow_ms = number(value());
    } else if (a == "--hang-ms") {
      o.hang_ms = number(value());
    } else if (a == "--write-seeds") {
      o.write_seeds = value();
    } else if (a == "--replay") {
      while (i + 1 < argc) o.replay.emplace_back(argv[++i]);
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (o.target == nullptr) usage("--format is required");
  return o;
}

fz::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(("cannot read " + path).c_str());
  return fz::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Processor time of every thread of the process so far, in milliseconds.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Ends the process when one input runs longer than the hang limit: a decoder
// that never returns is a fault the run cannot go past. The input journal
// (with --out) keeps the input.
class Watchdog {
 public:
  explicit Watchdog(std::uint64_t hang_ms) : hang_ms_(hang_ms), thread_([this] { watch(); }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  void start(std::uint64_t index) {
    index_ = index;
    started_ = Clock::now().time_since_epoch().count();
  }
  void stop() { started_ = 0; }

 private:
  void watch() {
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto began = started_.load();
      if (began == 0) continue;
      const auto elapsed = Clock::now().time_since_epoch() - Clock::duration(began);
      if (elapsed < std::chrono::milliseconds(hang_ms_)) continue;
      std::fprintf(stderr, "fuzz: input %llu runs longer than %llu ms\n", static_cast<unsigned long long>(index_.load()),
                   static_cast<unsigned long long>(hang_ms_));
      std::fflush(stderr);
      _exit(3);
    }
  }

  std::uint64_t hang_ms_;
  std::atomic<bool> done_{false};
  std::atomic<Clock::rep> started_{0};
  std::atomic<std::uint64_t> index_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fz::FuzzTarget& target = *o.target;
  fz::report_deaths();
  const fz::ExerciseLimits limits{o.max_pixels};
  const std::vector<fz::Bytes> seeds = target.seeds();
  if (!o.write_seeds.empty()) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      fz::save_input(o.write_seeds, target, 0, i, seeds[i], "-seed", "seed file " + std::to_string(i));
    }
    return 0;
  }
  Watchdog watchdog(o.hang_ms);
  std::optional<fz::InputJournal> journal;
  if (!o.out.empty()) journal.emplace(o.out, target, o.seed);

  std::uint64_t inputs = 0, findings = 0, opened = 0, loaded = 0, saved = 0;
  const auto run_one = [&](std::uint64_t index, const fz::Bytes& input) {
    fz::set_current_input(target, o.seed, index);
    if (journal) journal->record(index, input);
    watchdog.start(index);
    const auto began = Clock::now();
    const double cpu_began = process_cpu_ms();
    fz::ExerciseReport report = fz::exercise(target, input, limits);
    const auto cpu_ms = static_cast<std::uint64_t>(process_cpu_ms() - cpu_began);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    watchdog.stop();
    fz::clear_current_input();
    ++inputs;
    opened += report.opened ? 1 : 0;
    loaded += report.loaded ? 1 : 0;
    saved += report.saved ? 1 : 0;
    if (cpu_ms > o.slow_ms) {
      report.findings.push_back("slow: " + std::to_string(cpu_ms) + " ms of processor time (" + std::to_string(ms) +
                                " ms elapsed)");
    }
    if (!o.replay.empty()) {
      std::printf("%s: %s%s\n", o.replay[index].c_str(), report.loaded ? "loaded" : report.opened ? "opened" : "refused",
                  report.refusal.empty() ? "" : (", " + report.refusal).c_str());
    }
    if (report.findings.empty()) return;
    ++findings;
    std::string why;
    for (const auto& f : report.findings) why += f + "\n";
    std::printf("input %llu: %s", static_cast<unsigned long long>(index), why.c_str());
    if (!o.out.empty()) {
      std::printf("  saved as %s\n", fz::save_input(o.out, target, o.seed, index, input, "", why).c_str());
    }
  };

  if (!o.replay.empty()) {
    for (std::size_t i = 0; i < o.replay.size(); ++i) run_one(i, read_file(o.replay[i]));
  } else if (o.index) {
    run_one(*o.index, fz::generate_input(target, seeds, o.seed, *o.index));
  } else {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(o.seconds));
    for (std::uint64_t i = 0; o.seconds > 0 ? Clock::now() < deadline : i < o.count; ++i) {
      run_one(i, fz::generate_input(target, seeds, o.seed, i));
    }
  }
  std::printf("%s seed %llu: %llu opened, %llu loaded, %llu saved and reopened\n", target.name,
              static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(opened),
              static_cast<unsigned long long>(loaded), static_cast<unsigned long long>(saved));
  std::printf("%s seed %llu: %llu inputs, %llu findings\n", target.name, static_cast<unsigned long long>(o.seed),
              static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(findings));
  return findings == 0 ? 0 : 1;
}
