// The arena wrapper of ObjectBurst: around the interpreter's own arena
// allocator, it populates the arenas mapped during a burst and keeps a
// bounded cache of released arenas, lazily freed to the kernel.
#include "lib/object_memory.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_set>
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

// The page-aligned inside of [ptr, ptr + size), or an empty range.
std::pair<void*, std::size_t> whole_pages(void* ptr, std::size_t size) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto addr = reinterpret_cast<std::uintptr_t>(ptr);
  const std::uintptr_t begin = (addr + page - 1) / page * page;
  const std::uintptr_t end = (addr + size) / page * page;
  if (end <= begin) return {nullptr, 0};
  return {reinterpret_cast<void*>(begin), end - begin};
}

// The wrapper's state. The interpreter calls its arena allocator with its
// lock held, but interpreters with locks of their own share the one
// allocator, so the state has a lock too (arenas come and go a megabyte at
// a time: the lock costs nothing beside the mapping).
struct Wrapper {
  std::mutex lock;
  ArenaAllocator wrapped{};
  bool installed = false;
  int open_bursts = 0;
  // Arenas mapped through the wrapper and not yet given back to the wrapped
  // allocator (in use or kept).
  std::unordered_set<void*> mine;
  // Released arenas kept for reuse (lazily freed), and their bytes.
  std::vector<std::pair<void*, std::size_t>> kept;
  std::size_t kept_bytes = 0;
  // The expected sizes of the last few bursts; the cache holds at most the
  // largest of them (and at most CACHE_LIMIT).
  std::array<std::size_t, 4> recent{};
  std::size_t next_recent = 0;
  std::size_t bound = 0;

  // Gives kept arenas back to the wrapped allocator until at most `limit`
  // bytes are kept.
  void trim(std::size_t limit) {
    while (kept_bytes > limit && !kept.empty()) {
      const auto [ptr, size] = kept.back();
      kept.pop_back();
      kept_bytes -= size;
      mine.erase(ptr);
      wrapped.free(wrapped.ctx, ptr, size);
    }
  }
};

Wrapper& wrapper() {
  static Wrapper* w = new Wrapper;  // lives as long as the process: arenas may be released at exit
  return *w;
}

void* wrapped_alloc(void* /*ctx*/, std::size_t size) {
  Wrapper& w = wrapper();
  const std::lock_guard<std::mutex> hold(w.lock);
  for (std::size_t i = w.kept.size(); i-- > 0;) {
    if (w.kept[i].second != size) continue;
    void* arena = w.kept[i].first;
    w.kept[i] = w.kept.back();
    w.kept.pop_back();
    w.kept_bytes -= size;
    // Its pages are the ones left by the interpreter, or zero pages where
    // the kernel took them back: the interpreter lays out a new arena
    // without reading what was there.
    return arena;
  }
  void* arena = w.wrapped.alloc(w.wrapped.ctx, size);
  if (arena == nullptr) return nullptr;
  try {
    w.mine.insert(arena);
  } catch (...) {
    // Not kept when released, only freed.
  }
#ifdef MADV_POPULATE_WRITE
  if (w.open_bursts > 0) {
    const auto [begin, bytes] = whole_pages(arena, size);
    // Failure only means the pages fault in on first use, as they would have.
    if (bytes != 0) (void)::madvise(begin, bytes, MADV_POPULATE_WRITE);
  }
#endif
  return arena;
}

void wrapped_free(void* /*ctx*/, void* ptr, std::size_t size) {
  Wrapper& w = wrapper();
  const std::lock_guard<std::mutex> hold(w.lock);
  const auto it = w.mine.find(ptr);
  if (it != w.mine.end() && w.kept_bytes + size <= w.bound) {
    bool kept = false;
    try {
      w.kept.emplace_back(ptr, size);
      kept = true;
    } catch (...) {
    }
#ifdef MADV_FREE
    const auto [begin, bytes] = whole_pages(ptr, size);
    if (kept && bytes != 0 && ::madvise(begin, bytes, MADV_FREE) == 0) {
      w.kept_bytes += size;
      return;
    }
#endif
    if (kept) w.kept.pop_back();
  }
  if (it != w.mine.end()) w.mine.erase(it);
  w.wrapped.free(w.wrapped.ctx, ptr, size);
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
