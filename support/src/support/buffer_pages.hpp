#pragma once
// Giving the pages of a large buffer back before the buffer itself.
#include <cstddef>

namespace mavrel::support {

// Gives the memory pages lying wholly inside [data, data + bytes) of a block
// of allocate_buffer back to the system; they read as zero when next touched.
// For a buffer that is read out piece by piece into another before it is
// released, so that the two are never resident whole at once. Best effort:
// ranges under PREFAULT_MIN_BYTES are left alone, and so is everything where
// blocks live on the heap.
void release_pages(void* data, std::size_t bytes) noexcept;

}  // namespace mavrel::support
