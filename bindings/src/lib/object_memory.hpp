#pragma once
// Room for the millions of interpreter objects that one call can return.
//
// The interpreter's small-object allocator takes its memory from the system
// in arenas (1 MiB each on 64-bit builds) and gives an arena back as soon as
// its last object dies, so a call that builds a list of a million tuples maps
// fresh arenas every time and takes one page fault per 4 KiB page while it
// fills them. On these machines a page fault costs microseconds: for 1.2 M
// colour tuples (about 160 MB of arenas) the faults took three times as long
// as making the objects. While an ObjectBurst lives, every arena the
// allocator maps is made resident right after it is mapped, in one system
// call (the kernel fills the page tables without a fault per page): the same
// memory from the same allocator, only without the faults.
//
// The arena hook is the interpreter's documented allocator customisation,
// which the limited API does not declare; it is looked up at run time, and
// where the interpreter does not have it (or the system cannot populate
// ranges) an ObjectBurst does nothing. Build with the interpreter lock held.
#include <cstddef>

namespace mavrel::bindings {

class ObjectBurst {
 public:
  // Objects expected to need at least this many bytes in total are worth
  // the hook; smaller bursts leave the allocator alone.
  static constexpr std::size_t MIN_BYTES = std::size_t{4} << 20;

  explicit ObjectBurst(std::size_t expected_bytes);
  ObjectBurst(const ObjectBurst&) = delete;
  ObjectBurst& operator=(const ObjectBurst&) = delete;
  ~ObjectBurst();

  // Whether the hook was installed by this burst (for tests).
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace mavrel::bindings
