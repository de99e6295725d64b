// The arena hook of ObjectBurst: a wrapper around the interpreter's own arena
// allocator that populates each new arena, installed while a burst lives.
#include "lib/object_memory.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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
#ifdef MADV_POPULATE_WRITE
    found.get = reinterpret_cast<GetSetArenaAllocator>(::dlsym(RTLD_DEFAULT, "PyObject_GetArenaAllocator"));
    found.set = reinterpret_cast<GetSetArenaAllocator>(::dlsym(RTLD_DEFAULT, "PyObject_SetArenaAllocator"));
    if (found.get == nullptr || found.set == nullptr) found = ArenaHookApi{};
#endif
    return found;
  }();
  return api;
}

// The allocator the hook wraps, and how many bursts are open. Both are only
// touched with the interpreter lock held.
ArenaAllocator g_wrapped{};
int g_open_bursts = 0;
// Set when another allocator was found installed over the hook: it may
// still call the hook, which must then keep wrapping the same allocator, so
// the hook is not installed again.
bool g_hook_covered = false;

void* populated_arena(void* /*ctx*/, std::size_t size) {
  void* arena = g_wrapped.alloc(g_wrapped.ctx, size);
#ifdef MADV_POPULATE_WRITE
  if (arena != nullptr) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto addr = reinterpret_cast<std::uintptr_t>(arena);
    const std::uintptr_t begin = (addr + page - 1) / page * page;
    const std::uintptr_t end = (addr + size) / page * page;
    // Failure only means the pages fault in on first use, as they would have.
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#endif
  return arena;
}

void free_arena(void* /*ctx*/, void* ptr, std::size_t size) { g_wrapped.free(g_wrapped.ctx, ptr, size); }

}  // namespace

ObjectBurst::ObjectBurst(std::size_t expected_bytes) {
  const ArenaHookApi& api = arena_hook_api();
  if (api.get == nullptr || g_hook_covered || expected_bytes < MIN_BYTES) return;
  if (g_open_bursts == 0) {
    ArenaAllocator current{};
    api.get(&current);
    if (current.alloc != &populated_arena) {
      g_wrapped = current;
      ArenaAllocator hook{nullptr, &populated_arena, &free_arena};
      api.set(&hook);
    }
  }
  ++g_open_bursts;
  active_ = true;
}

ObjectBurst::~ObjectBurst() {
  if (!active_) return;
  if (--g_open_bursts != 0) return;
  const ArenaHookApi& api = arena_hook_api();
  ArenaAllocator current{};
  api.get(&current);
  // Arenas mapped through the hook came from the wrapped allocator, so it
  // frees them as its own once it is back. An allocator installed over the
  // hook meanwhile stays, and keeps reaching the wrapped one through it.
  if (current.alloc == &populated_arena) {
    api.set(&g_wrapped);
  } else {
    g_hook_covered = true;
  }
}

}  // namespace mavrel::bindings
