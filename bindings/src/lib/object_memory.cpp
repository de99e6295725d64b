// The arena wrapper of ObjectBurst: the interpreter's arenas come out of
// 2 MiB chunks advised to use huge pages, and released arenas stay in a
// bounded cache, lazily freed to the kernel.
#include "lib/object_memory.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mavrel::bindings {
namespace {

// The interpreter's arena allocator record (ctx, alloc, free), as its
// documented C API lays it out.
struct ArenaAllocator {
  void* ctx;
  void* (*alloc)(void* ctx, std::size_t size);
  void (*free)(void* ctx, void* ptr, std::size_t size);
};

using GetSetArenaAllocator = void (*)(ArenaAllocator*);

struct ArenaHookApi {
  GetSetArenaAllocator get = nullptr;
  GetSetArenaAllocator set = nullptr;
};

const ArenaHookApi& arena_hook_api() {
  static const ArenaHookApi api = [] {
    ArenaHookApi found;
#if defined(MADV_POPULATE_WRITE) && defined(MADV_FREE)
    found.get = reinterpret_cast<GetSetArenaAllocator>(::dlsym(RTLD_DEFAULT, "PyObject_GetArenaAllocator"));
    found.set = reinterpret_cast<GetSetArenaAllocator>(::dlsym(RTLD_DEFAULT, "PyObject_SetArenaAllocator"));
    if (found.get == nullptr || found.set == nullptr) found = ArenaHookApi{};
#endif
    return found;
  }();
  return api;
}

std::uintptr_t page_size() {
  static const std::uintptr_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uintptr_t>(p) : std::uintptr_t{4096};
  }();
  return page;
}

// Arenas are carved out of chunks of one huge page each; chunks are mapped
// REGION bytes at a time (address space only: a chunk's pages come when it
// is first written).
constexpr std::size_t CHUNK = std::size_t{2} << 20;
constexpr std::size_t REGION = std::size_t{32} << 20;
constexpr std::size_t MAX_SLOTS = 8;
// Free arenas inside chunks still in use are left resident up to this many
// bytes (a list being freed empties the two arenas of a chunk one after the
// other: advising the first alone would split its huge page).
constexpr std::size_t IDLE_WINDOW = std::size_t{4} << 20;
// Kept chunks are marked free to the kernel this many bytes at a time, one
// call per run of neighbouring chunks: each call makes every processor that
// ran one of the process's threads flush its address translations, which
// costs more than the advice itself.
constexpr std::size_t ADVICE_BATCH = std::size_t{16} << 20;

// Arenas of this size come out of chunks; others go to the wrapped
// allocator.
bool fits_chunks(std::size_t size) {
  return size != 0 && size % page_size() == 0 && CHUNK % size == 0 && CHUNK / size <= MAX_SLOTS;
}

// Where the headers lack an advice, nothing is wrapped (arena_hook_api), and
// these stand-ins are never passed.
#ifdef MADV_POPULATE_WRITE
constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
constexpr int POPULATE_WRITE = -1;
#endif
#ifdef MADV_FREE
constexpr int LAZY_FREE = MADV_FREE;
#else
constexpr int LAZY_FREE = -1;
#endif

bool advise(std::uintptr_t begin, std::size_t bytes, int advice) {
  return ::madvise(reinterpret_cast<void*>(begin), bytes, advice) == 0;
}

enum class Slot : std::uint8_t {
  used,
  empty,    // free, without pages (never written, or given back)
  idle,     // free and resident
  advised,  // free, lazily freed to the kernel
};

struct Chunk {
  std::size_t arena_size = 0;
  unsigned slots = 0;
  unsigned used = 0;
  bool kept = false;     // wholly free, in Wrapper::kept
  bool advised = false;  // kept and lazily freed (else in Wrapper::pending)
  bool listed = false;  // in use with a free slot, in Wrapper::partial
  std::array<Slot, MAX_SLOTS> state{};

  bool has_free_slot() const { return used < slots; }
};

// The wrapper's state. The interpreter calls its arena allocator with its
// lock held, but interpreters with locks of their own share the one
// allocator, so the state has a lock too (arenas come and go a megabyte at
// a time: the lock costs nothing beside the mapping).
//
// The cache (kept chunks, idle and advised arenas) holds at most `bound`
// bytes: the largest expected size of the last few bursts, at most
// CACHE_LIMIT. Beyond it, a wholly free chunk is unmapped and a free arena
// in a chunk in use gives its pages back.
struct Wrapper {
  std::mutex lock;
  ArenaAllocator wrapped{};
  bool installed = false;
  int open_bursts = 0;
  std::unordered_map<std::uintptr_t, Chunk> chunks;
  std::vector<std::uintptr_t> kept;
  std::vector<std::uintptr_t> pending;  // kept chunks not advised yet
  std::vector<std::uintptr_t> partial;
  std::deque<std::pair<std::uintptr_t, unsigned>> idle;  // oldest first
  std::size_t cached_bytes = 0;
  std::size_t idle_bytes = 0;
  std::uintptr_t region_next = 0;
  std::uintptr_t region_end = 0;
  std::array<std::size_t, 4> recent{};
  std::size_t next_recent = 0;
  std::size_t bound = 0;

  static std::uintptr_t arena_at(std::uintptr_t base, const Chunk& c, unsigned slot) {
    return base + slot * c.arena_size;
  }

  void unlist(std::uintptr_t base, Chunk& c) {
    if (!c.listed) return;
    c.listed = false;
    const auto it = std::find(partial.begin(), partial.end(), base);
    if (it == partial.end()) return;
    *it = partial.back();
    partial.pop_back();
  }

  void forget_idle(std::uintptr_t base, unsigned slot, std::size_t size) {
    const auto it = std::find(idle.begin(), idle.end(), std::pair{base, slot});
    if (it != idle.end()) idle.erase(it);
    idle_bytes -= size;
  }

  // A free slot that leaves the cache gives its pages back.
  void empty_slot(std::uintptr_t base, Chunk& c, unsigned slot) {
    if (c.state[slot] == Slot::idle) forget_idle(base, slot, c.arena_size);
    if (c.state[slot] == Slot::idle || c.state[slot] == Slot::advised) cached_bytes -= c.arena_size;
    (void)advise(arena_at(base, c, slot), c.arena_size, MADV_DONTNEED);
    c.state[slot] = Slot::empty;
  }

  // Idle arenas beyond the window are advised free, oldest first.
  void advise_idle_beyond_window() {
    while (idle_bytes > IDLE_WINDOW && !idle.empty()) {
      const auto [base, slot] = idle.front();
      idle.pop_front();
      Chunk& c = chunks.at(base);
      idle_bytes -= c.arena_size;
      if (advise(arena_at(base, c, slot), c.arena_size, LAZY_FREE)) {
        c.state[slot] = Slot::advised;
      } else {
        cached_bytes -= c.arena_size;
        (void)advise(arena_at(base, c, slot), c.arena_size, MADV_DONTNEED);
        c.state[slot] = Slot::empty;
      }
    }
  }

  static void erase_value(std::vector<std::uintptr_t>& v, std::uintptr_t x) {
    const auto it = std::find(v.begin(), v.end(), x);
    if (it == v.end()) return;
    *it = v.back();
    v.pop_back();
  }

  // Takes a chunk out of the kept ones.
  void unkeep(std::uintptr_t base, Chunk& c) {
    c.kept = false;
    cached_bytes -= CHUNK;
    erase_value(kept, base);
    if (!c.advised) erase_value(pending, base);
    c.advised = false;
  }

  void unmap_chunk(std::uintptr_t base) {
    chunks.erase(base);
    (void)::munmap(reinterpret_cast<void*>(base), CHUNK);
  }

  // Marks the kept chunks waiting for it free to the kernel, one call per
  // run of neighbours; chunks the kernel refuses are unmapped.
  void advise_pending() {
    std::sort(pending.begin(), pending.end());
    for (std::size_t i = 0; i < pending.size();) {
      std::size_t j = i + 1;
      while (j < pending.size() && pending[j] == pending[j - 1] + CHUNK) ++j;
      const bool ok = advise(pending[i], (j - i) * CHUNK, LAZY_FREE);
      for (std::size_t k = i; k < j; ++k) {
        Chunk& c = chunks.at(pending[k]);
        if (ok) {
          c.advised = true;
          continue;
        }
        c.kept = false;
        cached_bytes -= CHUNK;
        erase_value(kept, pending[k]);
        unmap_chunk(pending[k]);
      }
      i = j;
    }
    pending.clear();
  }

  // Unmaps kept chunks, then empties free arenas, until at most `limit`
  // bytes are cached.
  void trim(std::size_t limit) {
    while (cached_bytes > limit && !kept.empty()) {
      const std::uintptr_t base = kept.back();
      unkeep(base, chunks.at(base));
      unmap_chunk(base);
    }
    for (std::size_t i = 0; i < partial.size() && cached_bytes > limit; ++i) {
      Chunk& c = chunks.at(partial[i]);
      for (unsigned s = 0; s < c.slots && cached_bytes > limit; ++s) {
        if (c.state[s] == Slot::idle || c.state[s] == Slot::advised) empty_slot(partial[i], c, s);
      }
    }
  }

  // A free arena of `size` bytes in a chunk in use (an idle one first), or 0.
  std::uintptr_t take_partial(std::size_t size) {
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      const auto [base, slot] = *it;
      Chunk& c = chunks.at(base);
      if (c.arena_size == size) return take_slot(base, c, slot);
    }
    for (const std::uintptr_t base : partial) {
      Chunk& c = chunks.at(base);
      if (c.arena_size != size) continue;
      for (unsigned s = 0; s < c.slots; ++s) {
        if (c.state[s] != Slot::used) return take_slot(base, c, s);
      }
    }
    return 0;
  }

  std::uintptr_t take_slot(std::uintptr_t base, Chunk& c, unsigned slot) {
    const Slot was = c.state[slot];
    if (was == Slot::idle) forget_idle(base, slot, c.arena_size);
    if (was == Slot::idle || was == Slot::advised) cached_bytes -= c.arena_size;
    c.state[slot] = Slot::used;
    ++c.used;
    if (!c.has_free_slot()) unlist(base, c);
    const std::uintptr_t arena = arena_at(base, c, slot);
    // While a burst lives, pages that are not resident are made so in one
    // call; failure only means they fault in on first use.
    if (open_bursts > 0 && was != Slot::idle) (void)advise(arena, c.arena_size, POPULATE_WRITE);
    return arena;
  }

  // A kept chunk's first arena (one not advised yet first): the rest of the
  // chunk is resident again as soon as one page of its huge page is
  // written.
  std::uintptr_t take_kept(std::size_t size) {
    auto pick = [&](const std::vector<std::uintptr_t>& from) -> std::uintptr_t {
      for (std::size_t i = from.size(); i-- > 0;) {
        if (chunks.at(from[i]).arena_size == size) return from[i];
      }
      return 0;
    };
    std::uintptr_t base = pick(pending);
    if (base == 0) base = pick(kept);
    if (base == 0) return 0;
    Chunk& c = chunks.at(base);
    unkeep(base, c);
    std::fill(c.state.begin(), c.state.begin() + c.slots, Slot::empty);
    const std::uintptr_t arena = take_slot(base, c, 0);
    list_free_slots(base, c);
    return arena;
  }

  // Lists a chunk in use whose other slots are free, as idle within the
  // bound and given back beyond it.
  void list_free_slots(std::uintptr_t base, Chunk& c) {
    if (!c.has_free_slot()) return;
    try {
      partial.push_back(base);
      c.listed = true;
    } catch (...) {
      // Not listed: its free slots wait until the whole chunk is free.
    }
    for (unsigned s = 0; s < c.slots; ++s) {
      if (c.state[s] == Slot::empty) mark_free(base, c, s);
    }
  }

  // A slot of a chunk in use that has just become free (or is free and
  // resident): idle within the bound, emptied beyond it.
  void mark_free(std::uintptr_t base, Chunk& c, unsigned slot) {
    c.state[slot] = Slot::empty;
    if (!c.listed || cached_bytes + c.arena_size > bound) {
      (void)advise(arena_at(base, c, slot), c.arena_size, MADV_DONTNEED);
      return;
    }
    try {
      idle.emplace_back(base, slot);
    } catch (...) {
      (void)advise(arena_at(base, c, slot), c.arena_size, MADV_DONTNEED);
      return;
    }
    c.state[slot] = Slot::idle;
    cached_bytes += c.arena_size;
    idle_bytes += c.arena_size;
    advise_idle_beyond_window();
  }

  // The first arena of a fresh chunk, or 0.
  std::uintptr_t take_fresh(std::size_t size) {
    if (region_next == region_end) {
      const std::size_t span = REGION + CHUNK;
      void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw == MAP_FAILED) return 0;
      const auto addr = reinterpret_cast<std::uintptr_t>(raw);
      const std::uintptr_t aligned = (addr + CHUNK - 1) / CHUNK * CHUNK;
      if (aligned > addr) (void)::munmap(raw, aligned - addr);
      const std::uintptr_t tail = aligned + REGION;
      if (addr + span > tail) (void)::munmap(reinterpret_cast<void*>(tail), addr + span - tail);
#ifdef MADV_HUGEPAGE
      // Where the system gives no huge pages on request the chunks simply
      // have small pages.
      (void)advise(aligned, REGION, MADV_HUGEPAGE);
#endif
      region_next = aligned;
      region_end = tail;
    }
    const std::uintptr_t base = region_next;
    Chunk* c = nullptr;
    try {
      c = &chunks.emplace(base, Chunk{}).first->second;
    } catch (...) {
      return 0;
    }
    region_next += CHUNK;
    c->arena_size = size;
    c->slots = static_cast<unsigned>(CHUNK / size);
    std::fill(c->state.begin(), c->state.begin() + c->slots, Slot::empty);
    const std::uintptr_t arena = take_slot(base, *c, 0);
    if (c->has_free_slot()) {
      try {
        partial.push_back(base);
        c->listed = true;
      } catch (...) {
      }
    }
    return arena;
  }

  // Frees the arena at `slot`; a chunk left without arenas in use is kept
  // whole within the bound (lazily freed with the next batch), unmapped
  // beyond it.
  void release(std::uintptr_t base, Chunk& c, unsigned slot) {
    --c.used;
    if (c.used > 0) {
      if (!c.listed) {
        try {
          partial.push_back(base);
          c.listed = true;
        } catch (...) {
        }
      }
      mark_free(base, c, slot);
      return;
    }
    for (unsigned s = 0; s < c.slots; ++s) {
      if (c.state[s] == Slot::idle) forget_idle(base, s, c.arena_size);
      if (c.state[s] == Slot::idle || c.state[s] == Slot::advised) cached_bytes -= c.arena_size;
      c.state[s] = Slot::empty;
    }
    unlist(base, c);
    if (cached_bytes + CHUNK <= bound && keep(base, c)) {
      if (pending.size() * CHUNK >= ADVICE_BATCH) advise_pending();
      return;
    }
    unmap_chunk(base);
  }

  // Adds a wholly free chunk to the kept ones, waiting for advice; false
  // when the lists cannot grow.
  bool keep(std::uintptr_t base, Chunk& c) {
    try {
      kept.push_back(base);
    } catch (...) {
      return false;
    }
    try {
      pending.push_back(base);
    } catch (...) {
      kept.pop_back();
      return false;
    }
    c.kept = true;
    c.advised = false;
    cached_bytes += CHUNK;
    return true;
  }
};

Wrapper& wrapper() {
  static Wrapper* w = new Wrapper;  // lives as long as the process: arenas may be released at exit
  return *w;
}

void* wrapped_alloc(void* /*ctx*/, std::size_t size) {
  Wrapper& w = wrapper();
  const std::lock_guard<std::mutex> hold(w.lock);
  if (fits_chunks(size)) {
    // The interpreter lays out a new arena without reading what was there:
    // the pages left by its last use, or zero pages where the kernel took
    // them back, both do.
    std::uintptr_t arena = w.take_partial(size);
    if (arena == 0) arena = w.take_kept(size);
    if (arena == 0) arena = w.take_fresh(size);
    if (arena != 0) return reinterpret_cast<void*>(arena);
  }
  void* arena = w.wrapped.alloc(w.wrapped.ctx, size);
  if (arena != nullptr && w.open_bursts > 0) {
    const std::uintptr_t page = page_size();
    const auto addr = reinterpret_cast<std::uintptr_t>(arena);
    const std::uintptr_t begin = (addr + page - 1) / page * page;
    const std::uintptr_t end = (addr + size) / page * page;
    if (end > begin) (void)advise(begin, end - begin, POPULATE_WRITE);
  }
  return arena;
}

void wrapped_free(void* /*ctx*/, void* ptr, std::size_t size) {
  Wrapper& w = wrapper();
  const std::lock_guard<std::mutex> hold(w.lock);
  const auto addr = reinterpret_cast<std::uintptr_t>(ptr);
  const std::uintptr_t base = addr / CHUNK * CHUNK;
  const auto it = w.chunks.find(base);
  if (it == w.chunks.end()) {
    // Not from a chunk (mapped before the wrapper, or of another size).
    w.wrapped.free(w.wrapped.ctx, ptr, size);
    return;
  }
  Chunk& c = it->second;
  const std::uintptr_t offset = addr - base;
  if (c.kept || size != c.arena_size || offset % c.arena_size != 0) return;
  const auto slot = static_cast<unsigned>(offset / c.arena_size);
  if (c.state[slot] != Slot::used) return;
  w.release(base, c, slot);
}

}  // namespace

ObjectBurst::ObjectBurst(std::size_t expected_bytes) {
  const ArenaHookApi& api = arena_hook_api();
  if (api.get == nullptr || expected_bytes < MIN_BYTES) return;
  Wrapper& w = wrapper();
  const std::lock_guard<std::mutex> hold(w.lock);
  if (!w.installed) {
    api.get(&w.wrapped);
    ArenaAllocator hook{nullptr, &wrapped_alloc, &wrapped_free};
    api.set(&hook);
    w.installed = true;
  }
  w.recent[w.next_recent] = std::min(expected_bytes, CACHE_LIMIT);
  w.next_recent = (w.next_recent + 1) % w.recent.size();
  w.bound = *std::max_element(w.recent.begin(), w.recent.end());
  w.trim(w.bound);
  ++w.open_bursts;
  active_ = true;
}

ObjectBurst::~ObjectBurst() {
  if (!active_) return;
  Wrapper& w = wrapper();
  const std::lock_guard<std::mutex> hold(w.lock);
  --w.open_bursts;
}

}  // namespace mavrel::bindings
