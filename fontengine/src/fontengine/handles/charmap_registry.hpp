#pragma once
// The per-thread charmap registry of the handle layer and the release of a
// face's charmap list. Each thread has its own registry: an ordered map from
// a charmap's handle to a pair of weak handles, created on first use and
// torn down when the thread exits; a face's charmap list is released on the
// thread that registered it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fontengine/tt/cmap.hpp"

namespace mavrel::fontengine {

// One charmap of a face, as far as its release touches it.
struct CharMap {
  std::uint64_t handle = 0;              // the registry key
  std::vector<std::uint8_t> buffer;      // owned bytes
  std::optional<CmapRecord> record;      // its parsed subtable record
  std::array<std::shared_ptr<void>, 4> shared;  // four shared handles
};

using CharmapHandlePair = std::pair<std::weak_ptr<void>, std::weak_ptr<void>>;

// A face's charmap list; released (release_face_handles) with its last reference.
struct CharmapList {
  std::vector<CharMap> charmaps;
  CharmapList() = default;
  CharmapList(const CharmapList&) = delete;
  CharmapList& operator=(const CharmapList&) = delete;
  ~CharmapList();
};

// Registers `entry` under `handle` in the calling thread's registry
// (creating it on first use); a handle already there is replaced.
void register_charmap(std::uint64_t handle, CharmapHandlePair entry);

// Whether the calling thread's registry holds `handle`.
bool charmap_registered(std::uint64_t handle);

// Removes each charmap of the list from the calling thread's registry (in
// list order; a handle without an entry is passed over) unless the registry
// was torn down, then releases the charmaps' owned parts.
void release_face_handles(CharmapList& list);

// The thread-exit teardown: marks the registry torn down, releases the weak
// handles of every remaining entry and frees the map. Runs by itself when a
// thread ends; callable directly.
void drop_charmap_registry();

}  // namespace mavrel::fontengine
