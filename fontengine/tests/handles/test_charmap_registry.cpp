/*
 * Exercises the registry of charmap handles. Handles are registered, then a CharmapList holding
 * some of them is destroyed or the whole registry is dropped, and lookups and reference counts are
 * read afterwards. The registry belongs to its thread, so these steps run inside threads started
 * by the tests, and a teardown in one cannot reach another.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fontengine/handles/charmap_registry.hpp"

namespace mavrel::fontengine {
namespace {

CharMap charmap_with(std::uint64_t handle, const std::shared_ptr<int>& owned) {
  CharMap c;
  c.handle = handle;
  c.buffer = {1, 2, 3};
  c.record = CmapRecord{2, 0, 0, 3, 10, 12};
  c.shared[0] = owned;
  return c;
}

TEST(CharmapRegistry, ReleasingAListRemovesItsEntriesAndParts) {
  std::thread([] {
    auto owned = std::make_shared<int>(7);
    auto a = std::make_shared<int>(1);
    {
      CharmapList list;
      list.charmaps.push_back(charmap_with(101, owned));
      list.charmaps.push_back(charmap_with(102, owned));
      list.charmaps.push_back(charmap_with(999, owned));  // never registered: passed over
      register_charmap(101, {a, a});
      register_charmap(102, {a, a});
      register_charmap(103, {a, a});
      EXPECT_TRUE(charmap_registered(101));
      // One reference is the local and three sit in shared[0] of the listed charmaps; the
      // registered parts hold a different pointer, so they do not count here.
      EXPECT_EQ(owned.use_count(), 4);
    }
    EXPECT_FALSE(charmap_registered(101));
    EXPECT_FALSE(charmap_registered(102));
    EXPECT_TRUE(charmap_registered(103));  // another face's
    EXPECT_EQ(owned.use_count(), 1);
  }).join();
}

TEST(CharmapRegistry, ReleaseAfterTeardownOnlyFreesTheParts) {
  std::thread([] {
    auto owned = std::make_shared<int>(7);
    auto list = std::make_unique<CharmapList>();
    list->charmaps.push_back(charmap_with(5, owned));
    register_charmap(5, {owned, owned});
    drop_charmap_registry();
    EXPECT_FALSE(charmap_registered(5));
    list.reset();  // the registry is gone: step 2 is skipped
    EXPECT_EQ(owned.use_count(), 1);
    register_charmap(6, {owned, owned});  // ignored once torn down
    EXPECT_FALSE(charmap_registered(6));
  }).join();
}

TEST(CharmapRegistry, EachThreadHasItsOwn) {
  auto a = std::make_shared<int>(1);
  // The first thread is joined before the second starts, so the handle was registered in time and
  // only the change of thread hides it.
  std::thread([&] { register_charmap(77, {a, a}); }).join();
  std::thread([&] { EXPECT_FALSE(charmap_registered(77)); }).join();
}

}  // namespace
}  // namespace mavrel::fontengine
