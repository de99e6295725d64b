#pragma once
// The one allocator of large buffers: pixel samples, decoded rasters, codec
// planes and encoded output.
//
// On these machines a page fault costs microseconds, so a fresh 36 MB buffer
// can cost more than the work that fills it. Blocks of LARGE_BUFFER_BYTES or
// more are therefore mapped on their own, aligned to 2 MiB and advised to use
// huge pages where the system gives them on request, and a bounded number of
// recently released blocks is kept (pages resident) for the next allocation of
// about their size. Smaller blocks come from the ordinary heap.
//
// Contents: a fresh block reads as zero, a reused one holds whatever it held;
// callers that need zeros fill them (raster::zeroed_samples). Failure is
// std::bad_alloc, never an abort; the layers above turn it into MemoryError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace mavrel::support {

// Blocks of at least this many bytes are large (mapped, cached, counted).
inline constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t{1} << 20;

// Ranges of fewer bytes than this are left to fault in on first write.
inline constexpr std::size_t PREFAULT_MIN_BYTES = LARGE_BUFFER_BYTES;

// `bytes` bytes, aligned to at least 16 (large blocks to 2 MiB where the
// system maps them so). Throws std::bad_alloc.
void* allocate_buffer(std::size_t bytes);
// Gives back a block of allocate_buffer(bytes); `bytes` must be the size it
// was allocated with. Null is ignored.
void release_buffer(void* data, std::size_t bytes) noexcept;

// Returns every cached block to the system.
void trim_buffer_cache() noexcept;

// Process-wide counts of large blocks, for tests and benchmarks that check how
// many whole-image buffers a call makes.
struct BufferCounters {
  std::uint64_t large_allocations = 0;  // every large allocate_buffer call
  std::uint64_t large_bytes = 0;        // the bytes they asked for
  std::uint64_t reused = 0;             // of them, served from the cache
};
BufferCounters buffer_counters() noexcept;

// Prepares the memory pages lying wholly inside [data, data + bytes) for a
// fill that follows. A large fresh allocation otherwise takes one page fault
// per 4 KiB page on whichever thread writes it first, which made a serial
// zero fill the dominant cost of many parallel kernels. Where the system
// gives huge pages on request, the whole 2 MiB pieces of the range ask for
// them: the fill then takes one fault per piece, and releasing the range is
// as cheap (populating such pieces from several workers measured slower than
// letting the fill fault them in). Otherwise the pages are made resident and
// writable by the pool, in pieces of 2 MiB of address space (one page table
// each, so the pieces do not contend). Best effort and invisible to the
// caller: contents are unchanged (fresh pages read as zero either way), and
// where the system offers neither, or for ranges under PREFAULT_MIN_BYTES,
// nothing happens. The waiting caller runs only pieces of this range
// (isolated), so it is safe to call while holding a lock.
void prefault_for_writing(void* data, std::size_t bytes);

// The standard-library face of allocate_buffer. It differs from
// std::allocator in one more way: an element made without a value (by resize
// or the count constructor) is left uninitialised instead of being zeroed, so
// a buffer that is about to be written whole costs no fill. Containers that
// need zeros ask for them (resize(n, 0), assign(n, 0)).
template <class T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() noexcept = default;
  template <class U>
  BufferAllocator(const BufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_buffer(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_buffer(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BufferAllocator&, const BufferAllocator&) noexcept { return true; }
};

// The allocator's face for containers that are grown and filled piece by
// piece, like the files encoders write: the same blocks as BufferAllocator,
// but an element made without a value is zero, as with std::allocator, so
// that a writer that reserves room by resize and fills it later keeps the
// bytes it had on the ordinary heap (a reused block would otherwise show
// its old contents wherever the writer leaves a byte alone).
template <class T>
struct ZeroingBufferAllocator {
  using value_type = T;
  ZeroingBufferAllocator() noexcept = default;
  template <class U>
  ZeroingBufferAllocator(const ZeroingBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_buffer(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_buffer(p, n * sizeof(T)); }
  friend bool operator==(const ZeroingBufferAllocator&, const ZeroingBufferAllocator&) noexcept { return true; }
};

// A byte buffer from the allocator: the storage that moves, without a copy,
// from a decoder into an image and from an image into a raster to encode.
using ByteBuffer = std::vector<std::uint8_t, BufferAllocator<std::uint8_t>>;

// The bytes of a file as an encoder writes them, from its first byte to the
// path, the file object or the Python bytes object that receives them.
using FileBytes = std::vector<std::uint8_t, ZeroingBufferAllocator<std::uint8_t>>;

// Comparisons with plain byte vectors, by value.
inline bool operator==(const FileBytes& a, const std::vector<std::uint8_t>& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// `len` bytes with no value yet, exactly `len` of capacity, pages prepared for
// the writes that follow.
ByteBuffer uninit_bytes(std::size_t len);

}  // namespace mavrel::support
