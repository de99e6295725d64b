/*
 * Supplies hash keys for glyph caches and puts a face's tables under shared ownership.
 */
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

std::uint64_t glyph_cache_hash_key() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::shared_ptr<ParsedTables> share_parsed_tables(ParsedTables&& tables) {
  auto shared = std::make_shared<ParsedTables>(std::move(tables));
  // Set after the move, because moving the record copies its self handle, and a copied handle
  // starts unset.
  shared->self_handle.set(shared);
  return shared;
}

}  // namespace mavrel::fontengine
