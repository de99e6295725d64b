#include "support/buffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "support/buffer_pages.hpp"
#include "support/pool.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define MAVREL_BUFFERS_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAVREL_BUFFERS_ON_HEAP 1
#endif
#endif

namespace mavrel::support {
namespace {

constexpr std::size_t HUGE_PIECE = std::size_t{2} << 20;

// The cache: at most CACHE_SLOTS blocks and CACHE_BYTES bytes, the oldest
// given back first. A block larger than CACHE_BYTES is never kept.
constexpr std::size_t CACHE_SLOTS = 8;
constexpr std::size_t CACHE_BYTES = std::size_t{256} << 20;

// Whether the system gives huge pages to the ranges that ask for them (its
// transparent huge pages set to "always" or "madvise"); read once.
bool huge_pages_on_request() {
  static const bool on = [] {
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (f == nullptr) return false;
    char text[128] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string_view setting(text, n);
    return setting.find("[always]") != std::string_view::npos || setting.find("[madvise]") != std::string_view::npos;
  }();
  return on;
}

std::uintptr_t page_size() {
  static const std::uintptr_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uintptr_t>(p) : std::uintptr_t{4096};
  }();
  return page;
}

std::atomic<std::uint64_t> g_large_allocations{0};
std::atomic<std::uint64_t> g_large_bytes{0};
std::atomic<std::uint64_t> g_reused{0};

#ifndef MAVREL_BUFFERS_ON_HEAP

// Large blocks span whole 2 MiB pieces, so that their last piece can be a
// huge page too.
std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE_PIECE - 1) / HUGE_PIECE * HUGE_PIECE; }

struct Block {
  void* base = nullptr;
  std::size_t size = 0;
};

struct Cache {
  std::mutex mutex;
  std::array<Block, CACHE_SLOTS> blocks{};  // oldest first
  std::size_t count = 0;
  std::size_t bytes = 0;

  void remove(std::size_t i) {
    bytes -= blocks[i].size;
    for (std::size_t j = i + 1; j < count; ++j) blocks[j - 1] = blocks[j];
    blocks[--count] = Block{};
  }
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: blocks may be released at exit
  return *c;
}

void unmap(void* base, std::size_t size) noexcept { (void)::munmap(base, size); }

// A fresh mapping of `size` bytes (a multiple of HUGE_PIECE) aligned to
// HUGE_PIECE, advised to use huge pages where the system offers them.
void* map_fresh(std::size_t size) {
  const std::size_t span = size + HUGE_PIECE;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto addr = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (addr + HUGE_PIECE - 1) / HUGE_PIECE * HUGE_PIECE;
  if (aligned > addr) unmap(raw, aligned - addr);
  const std::uintptr_t tail = aligned + size;
  if (addr + span > tail) unmap(reinterpret_cast<void*>(tail), addr + span - tail);
#ifdef MADV_HUGEPAGE
  if (huge_pages_on_request()) (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

// The best-fitting cached block of at least `size` bytes, cut to `size`, or
// null.
void* take_cached(std::size_t size) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  std::size_t best = c.count;
  for (std::size_t i = 0; i < c.count; ++i) {
    if (c.blocks[i].size >= size && (best == c.count || c.blocks[i].size < c.blocks[best].size)) best = i;
  }
  if (best == c.count) return nullptr;
  const Block b = c.blocks[best];
  c.remove(best);
  if (b.size > size) unmap(static_cast<char*>(b.base) + size, b.size - size);
  return b.base;
}

#endif

}  // namespace

void* allocate_buffer(std::size_t bytes) {
  if (bytes < LARGE_BUFFER_BYTES) return ::operator new(bytes);
  g_large_allocations.fetch_add(1, std::memory_order_relaxed);
  g_large_bytes.fetch_add(bytes, std::memory_order_relaxed);
#ifdef MAVREL_BUFFERS_ON_HEAP
  // Under AddressSanitizer every block stays on the checked heap.
  return ::operator new(bytes);
#else
  const std::size_t size = mapped_size(bytes);
  if (size < bytes) throw std::bad_alloc();
  if (void* reused = take_cached(size)) {
    g_reused.fetch_add(1, std::memory_order_relaxed);
    return reused;
  }
  return map_fresh(size);
#endif
}

void release_buffer(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  if (bytes < LARGE_BUFFER_BYTES) {
    ::operator delete(data);
    return;
  }
#ifdef MAVREL_BUFFERS_ON_HEAP
  ::operator delete(data);
#else
  const std::size_t size = mapped_size(bytes);
  if (size > CACHE_BYTES) {
    unmap(data, size);
    return;
  }
  Block evicted[CACHE_SLOTS];
  std::size_t n_evicted = 0;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    while (c.count > 0 && (c.count == CACHE_SLOTS || c.bytes + size > CACHE_BYTES)) {
      evicted[n_evicted++] = c.blocks[0];
      c.remove(0);
    }
    c.blocks[c.count++] = Block{data, size};
    c.bytes += size;
  }
  for (std::size_t i = 0; i < n_evicted; ++i) unmap(evicted[i].base, evicted[i].size);
#endif
}

void trim_buffer_cache() noexcept {
#ifndef MAVREL_BUFFERS_ON_HEAP
  Block taken[CACHE_SLOTS];
  std::size_t n = 0;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    while (c.count > 0) {
      taken[n++] = c.blocks[0];
      c.remove(0);
    }
  }
  for (std::size_t i = 0; i < n; ++i) unmap(taken[i].base, taken[i].size);
#endif
}

BufferCounters buffer_counters() noexcept {
  return BufferCounters{g_large_allocations.load(std::memory_order_relaxed),
                        g_large_bytes.load(std::memory_order_relaxed), g_reused.load(std::memory_order_relaxed)};
}

ByteBuffer uninit_bytes(std::size_t len) {
  ByteBuffer v;
  v.reserve(len);
  prefault_for_writing(v.data(), len);
  v.resize(len);
#ifndef NDEBUG
  // In builds with assertions the bytes are filled with 0xA5 instead, so
  // that a writer leaving one unwritten shows in the tests.
  if (len != 0) std::memset(v.data(), 0xA5, len);
#endif
  return v;
}

void release_pages(void* data, std::size_t bytes) noexcept {
#ifndef MAVREL_BUFFERS_ON_HEAP
  if (data == nullptr || bytes < PREFAULT_MIN_BYTES) return;
  const std::uintptr_t page = page_size();
  const auto addr = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (addr + page - 1) / page * page;
  const std::uintptr_t end = (addr + bytes) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

void prefault_for_writing(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < PREFAULT_MIN_BYTES) return;
  const std::uintptr_t page = page_size();
  constexpr std::uintptr_t piece = HUGE_PIECE;
  const auto addr = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (addr + page - 1) / page * page;
  const std::uintptr_t end = (addr + bytes) / page * page;
  if (end <= begin) return;
#ifdef MADV_HUGEPAGE
  if (huge_pages_on_request()) {
    const std::uintptr_t hb = (begin + piece - 1) / piece * piece;
    const std::uintptr_t he = end / piece * piece;
    if (he > hb && ::madvise(reinterpret_cast<void*>(hb), he - hb, MADV_HUGEPAGE) == 0) return;
  }
#endif
#ifdef MADV_POPULATE_WRITE
  // Pieces are aligned to 2 MiB addresses; the first and last may be shorter.
  const std::uintptr_t first_piece = begin / piece;
  const std::size_t pieces = static_cast<std::size_t>((end - 1) / piece - first_piece + 1);
  // Failure (an older kernel, memory pressure, a pool that cannot start) only
  // means the pages fault in later, on first write, as they would have anyway.
  (void)run_pieces_isolated(pieces, [&](std::size_t i) {
    const std::uintptr_t lo = std::max(begin, (first_piece + i) * piece);
    const std::uintptr_t hi = std::min(end, (first_piece + i + 1) * piece);
    (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
  });
#endif
}

}  // namespace mavrel::support
