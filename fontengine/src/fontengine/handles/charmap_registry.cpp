#include "fontengine/handles/charmap_registry.hpp"

#include "support/invariant.hpp"

namespace mavrel::fontengine {
namespace {

enum class RegistryState : std::uint8_t { Unused, Live, TornDown };

struct CharmapRegistry {
  std::map<std::uint64_t, CharmapHandlePair> entries;
  bool borrowed = false;
};

// The state and the pointer outlive the registry object at thread exit
// (they have no destructors), so a charmap list released later still sees
// "torn down".
thread_local RegistryState t_state = RegistryState::Unused;
thread_local CharmapRegistry* t_registry = nullptr;

struct RegistryHolder {
  CharmapRegistry registry;
  RegistryHolder() { t_registry = &registry; }
  ~RegistryHolder() {
    drop_charmap_registry();
    t_registry = nullptr;
  }
};

CharmapRegistry* live_registry() {
  if (t_state == RegistryState::TornDown) return nullptr;
  thread_local RegistryHolder holder;  // created on first use, with its teardown
  t_state = RegistryState::Live;
  return &holder.registry;
}

// Exclusive use of the registry for one operation; a conflicting borrow is
// an internal invariant failure.
class RegistryBorrow {
 public:
  explicit RegistryBorrow(CharmapRegistry& r) : r_(r) {
    invariant(!r.borrowed, "internal error: the charmap registry is already borrowed");
    r.borrowed = true;
  }
  ~RegistryBorrow() { r_.borrowed = false; }
  RegistryBorrow(const RegistryBorrow&) = delete;
  RegistryBorrow& operator=(const RegistryBorrow&) = delete;

 private:
  CharmapRegistry& r_;
};

}  // namespace

CharmapList::~CharmapList() { release_face_handles(*this); }

void register_charmap(std::uint64_t handle, CharmapHandlePair entry) {
  CharmapRegistry* r = live_registry();
  if (r == nullptr) return;
  RegistryBorrow borrow(*r);
  r->entries[handle] = std::move(entry);
}

bool charmap_registered(std::uint64_t handle) {
  CharmapRegistry* r = live_registry();
  return r != nullptr && r->entries.count(handle) != 0;
}

void release_face_handles(CharmapList& list) {
  if (CharmapRegistry* r = live_registry()) {
    RegistryBorrow borrow(*r);
    for (const CharMap& c : list.charmaps) {
      auto it = r->entries.find(c.handle);
      if (it == r->entries.end()) continue;
      it->second.first.reset();
      it->second.second.reset();
      r->entries.erase(it);
    }
  }
  for (CharMap& c : list.charmaps) {
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    c.record.reset();
    for (auto& s : c.shared) s.reset();
  }
  list.charmaps.clear();
  list.charmaps.shrink_to_fit();
}

void drop_charmap_registry() {
  if (t_state == RegistryState::Live && t_registry != nullptr) {
    for (auto& [handle, entry] : t_registry->entries) {
      entry.first.reset();
      entry.second.reset();
    }
    t_registry->entries.clear();
  }
  t_state = RegistryState::TornDown;
}

}  // namespace mavrel::fontengine
