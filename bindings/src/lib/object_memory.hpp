#pragma once
// Room for the millions of interpreter objects that one call can return.
//
// The interpreter's small-object allocator takes its memory from the system
// in arenas (1 MiB each on 64-bit builds) and gives an arena back as soon as
// its last object dies, so a call that builds a list of a million tuples maps
// fresh arenas every time and takes one page fault per 4 KiB page while it
// fills them, and the kernel clears every page first. On these machines a
// page fault costs microseconds: for 1.2 M colour tuples (about 160 MB of
// arenas) the faults took three times as long as making the objects.
//
// The first ObjectBurst wraps the interpreter's arena allocator for the rest
// of the process:
// - arenas come out of 2 MiB chunks aligned to 2 MiB and advised to use huge
//   pages, so that a fresh chunk costs one fault instead of one per 4 KiB
//   page (where the system gives no huge pages, chunks have small pages and
//   each arena taken during a burst is made resident in one system call);
// - a chunk whose arenas are all released is kept for reuse, up to a bound
//   (the largest of the last few bursts, at most CACHE_LIMIT bytes), and
//   marked free to the kernel (MADV_FREE) with the next 16 MiB of them: the
//   kernel may take its pages back whenever it needs memory (a page taken
//   back comes back as a zero page), and a page it left is reused without
//   being cleared; beyond the bound a chunk is unmapped at once;
// - a released arena in a chunk still in use is handed out first; such free
//   arenas count in the bound too, and only the last few megabytes of them
//   stay resident unadvised (the two arenas of a chunk are usually released
//   one after the other);
// - arenas of other sizes, and arenas mapped before the wrapper, are mapped
//   and freed by the wrapped allocator as before.
// An allocator that someone installs over the wrapper stays in place (the
// wrapper is never reinstalled).
//
// The arena hook is the interpreter's documented allocator customisation,
// which the limited API does not declare; it is looked up at run time, and
// where the interpreter does not have it (or the system cannot populate or
// lazily free ranges) an ObjectBurst does nothing. Build with the
// interpreter lock held.
#include <cstddef>

namespace mavrel::bindings {

class ObjectBurst {
 public:
  // Objects expected to need at least this many bytes in total are worth
  // the hook; smaller bursts leave the allocator alone.
  static constexpr std::size_t MIN_BYTES = std::size_t{4} << 20;
  // The most memory that released arenas keep mapped.
  static constexpr std::size_t CACHE_LIMIT = std::size_t{256} << 20;

  explicit ObjectBurst(std::size_t expected_bytes);
  ObjectBurst(const ObjectBurst&) = delete;
  ObjectBurst& operator=(const ObjectBurst&) = delete;
  ~ObjectBurst();

  // Whether this burst counts in the wrapper (for tests).
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace mavrel::bindings
