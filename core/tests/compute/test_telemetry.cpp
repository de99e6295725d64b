/*
 * Pins down the per-thread recorder behind the pipeline telemetry switch by driving it through its
 * public functions and reading the results back. An entry is opened with push_route_span, changed
 * by the counters while it is open and finished by pop_route_span, after which
 * take_pipeline_telemetry returns it as a dict-like value. Reading consumes what it returns, so
 * the order of calls within a test matters. Fallback reason, resource record, dispatch count and
 * cache and buffer counters sit in slots of their own, with their own take functions. The fixture
 * and the helpers that unpack values into plain structs come first, and the tests build on them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compute/backend_kind.hpp"
#include "compute/telemetry.hpp"

using namespace mavrel::compute;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Every test starts and ends with telemetry off and the thread's state empty.
class Telemetry : public ::testing::Test {
 protected:
  // Switching off is also what clears the state. Without it, entries or counters left by one test
  // would show up in the next test run on the same thread.
  void SetUp() override { set_pipeline_telemetry(false); }
  void TearDown() override { set_pipeline_telemetry(false); }
};

// Keeps the order of the dict, so comparing the result with a list checks the key order as well as
// the names. A value that is not a dict gives an empty list, which makes such a comparison fail
// without dereferencing null. The result holds views, so callers keep v in a local while they use
// it.
std::vector<std::string_view> keys_of(const TelemetryValue& v) {
  std::vector<std::string_view> keys;
  const auto* d = v.as_dict();
  if (d == nullptr) return keys;
  for (const auto& item : *d) keys.push_back(item.key);
  return keys;
}

// Linear search that returns a reference into v, so v must outlive the use of the result. An
// absent key adds a non-fatal failure and yields a placeholder string, which lets the test run on
// and report further mismatches.
const TelemetryValue& at(const TelemetryValue& v, std::string_view key) {
  const auto* d = v.as_dict();
  if (d != nullptr) {
    for (const auto& item : *d) {
      if (item.key == key) return item.value;
    }
  }
  // Static because a reference to it is returned; an ordinary local would be gone by the time the
  // caller looked at it.
  static const TelemetryValue missing(std::string("<missing key>"));
  ADD_FAILURE() << "missing key " << key;
  return missing;
}

// Copies the number out, which makes it fine to pass a temporary read-out as v. After a type
// mismatch it returns 0, but the failed expectation is already recorded, so a test that expects 0
// cannot pass by accident.
std::uint64_t int_at(const TelemetryValue& v, std::string_view key) {
  const auto* i = at(v, key).as_int();
  EXPECT_NE(i, nullptr) << key << " is not an int";
  return i ? *i : 0;
}

std::string str_at(const TelemetryValue& v, std::string_view key) {
  const auto* s = at(v, key).as_str();
  EXPECT_NE(s, nullptr) << key << " is not a str";
  return s ? *s : std::string();
}

// The finished entries of a read-out, or an empty list.
const TelemetryValue::List& entries_of(const TelemetryValue& v) {
  // Static for the same reason as the placeholder in at(): callers keep the returned reference and
  // loop over it.
  static const TelemetryValue::List none;
  const auto* l = at(v, "operation_telemetry").as_list();
  EXPECT_NE(l, nullptr);
  return l ? *l : none;
}

// Flat copy of one finished entry, so that a whole read-out can be compared in a single
// expectation. Expected values are written as braced lists, so the field order matters: operation,
// path, vector blocks, scalar tail, mode conversions, handoffs. Reordering the four integers would
// still compile but change the meaning of the lists below.
struct EntryView {
  std::string operation;
  std::string path;
  std::uint64_t vector_blocks, scalar_tail, mode_conversions, handoffs;
  friend bool operator==(const EntryView&, const EntryView&) = default;
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison prints the fields
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const EntryView& e) {
  return os << "{" << e.operation << ", " << e.path << ", " << e.vector_blocks << ", " << e.scalar_tail << ", "
            << e.mode_conversions << ", " << e.handoffs << "}";
}

// Takes the read-out, so a second call returns just what was finished in between. The strings and
// numbers are copied because v ends with this function.
std::vector<EntryView> read_entries() {
  TelemetryValue v = take_pipeline_telemetry();
  std::vector<EntryView> out;
  // With nothing to report the read-out is none, not a dict. Returning here keeps at() from
  // recording a missing-key failure for a legitimate empty result.
  if (v.is_none()) return out;
  for (const auto& e : entries_of(v)) {
    out.push_back({str_at(e, "operation"), str_at(e, "path"), int_at(e, "vector_block_count"),
                   int_at(e, "scalar_tail_count"), int_at(e, "mode_conversion_count"), int_at(e, "handoff_count")});
  }
  return out;
}

// Gives the fields distinct values counting up from 1, so two swapped fields cannot go unnoticed.
// FullReadOutKeysOrderAndValues relies on this numbering: the first eleven values match the
// positions of the keys in the read-out, and the kernel buffer fields come last because they are
// left out there.
PipelineResourceCounters counting_resource() {
  PipelineResourceCounters r;
  r.upload_bytes = 1;
  r.readback_bytes = 2;
  r.auxiliary_bytes = 3;
  r.parameter_bytes = 4;
  r.retained_cache_bytes = 5;
  r.full_frame_copy_count = 6;
  r.mode_conversion_count = 7;
  r.host_buffer_count = 8;
  r.host_buffer_bytes = 9;
  r.peak_live_host_bytes = 10;
  r.fused_operation_count = 11;
  r.kernel_buffer_count = 12;
  r.kernel_buffer_bytes = 13;
  return r;
}

// Records something in every slot of the thread's state.
void fill_every_slot() {
  push_route_span("Resize");
  pop_route_span();            // one finished entry
  count_handoff();             // one pending handoff
  push_route_span("Invert");   // one open entry
  record_fallback_reason(BackendKind::Gpu, "preflight");
  store_resource_record(counting_resource());
  store_dispatch_count(4);
  count_resize_coeff_cache_hit();
  count_resize_coeff_cache_miss();
  record_host_buffer(100);
  PipelineTelemetry p;
  p.operation_count = 3;
  record_pipeline_telemetry(p);
}

// Expects telemetry to be off on entry and leaves it off. The take functions are called in that
// state, so they must work with the switch off. As they consume their slots, this can be run just
// once per setup.
void expect_everything_empty() {
  EXPECT_TRUE(take_pipeline_telemetry().is_none());
  EXPECT_FALSE(take_fallback_reason().has_value());
  EXPECT_FALSE(take_resource_record().has_value());
  EXPECT_FALSE(take_dispatch_count().has_value());
  // These counters come back as a plain struct, not an optional, so empty means equal to a
  // value-initialised one.
  EXPECT_EQ(take_resize_coeff_cache_counters(), ResizeCoeffCacheCounters{});
  EXPECT_EQ(take_kernel_buffer_counter(), KernelBufferCounter{});
  // No open entry and no pending handoff survived: a new entry starts clean
  // and nothing else is finished.
  set_pipeline_telemetry(true);
  push_route_span("Probe");
  pop_route_span();
  // Pending handoffs have no take function used here, so the probe entry makes them visible: one
  // left over would be charged to Probe and turn the last 0 into 1.
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Probe", "scalar-control", 0, 0, 0, 0}}));
  set_pipeline_telemetry(false);
}

TEST(TelemetryBackendKind, NamesAndValues) {
  struct Case {
    BackendKind kind;
    std::uint8_t value;
    std::string_view name, lower;
  };
  // Fixes the numeric value of the enumerators along with both spellings, so reordering the enum
  // fails here. The lower-case names are the ones that appear in the read-out.
  for (const Case& c : {Case{BackendKind::Cpu, 0, "Cpu", "cpu"}, Case{BackendKind::Gpu, 1, "Gpu", "gpu"},
                        Case{BackendKind::Simd, 2, "Simd", "simd"}}) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.kind), c.value);
    EXPECT_EQ(backend_kind_name(c.kind), c.name);
    EXPECT_EQ(backend_kind_lower_name(c.kind), c.lower);
  }
  static_assert(sizeof(BackendKind) == 1);
  // 3 is the first value past the enumerators. Both name functions must throw for it instead of
  // returning some default text.
  EXPECT_THROW(backend_kind_name(static_cast<BackendKind>(3)), mavrel::InvariantFailure);
  EXPECT_THROW(backend_kind_lower_name(static_cast<BackendKind>(3)), mavrel::InvariantFailure);
}

// The return value is the setting before the call, also when the call changes nothing: the second
// switch to true returns true, and the second switch to false returns false.
TEST_F(Telemetry, SwitchReturnsPreviousSetting) {
  EXPECT_FALSE(pipeline_telemetry_enabled());
  EXPECT_FALSE(set_pipeline_telemetry(true));
  EXPECT_TRUE(pipeline_telemetry_enabled());
  EXPECT_TRUE(set_pipeline_telemetry(true));
  EXPECT_TRUE(set_pipeline_telemetry(false));
  EXPECT_FALSE(set_pipeline_telemetry(false));
  EXPECT_FALSE(pipeline_telemetry_enabled());
}

TEST_F(Telemetry, OffRecordsNothing) {
  fill_every_slot();
  note_fallback("ignored");
  record_unsupported_operation("Filter3x3");
  add_vector_blocks(3);
  add_scalar_tail(3);
  add_mode_conversions(1);
  // Being off drops the count, not the allocation: the caller still gets its 64 zero bytes.
  auto buf = alloc_zeroed_counted(64);
  EXPECT_EQ(buf, mavrel::raster::Samples<std::uint8_t>(64, 0));
  expect_everything_empty();
}

// Unlike the test before, the switch is on while the slots are filled, so the empty result comes
// from switching off and not from ignored calls.
TEST_F(Telemetry, SwitchingOffDiscardsEverything) {
  set_pipeline_telemetry(true);
  fill_every_slot();
  set_pipeline_telemetry(false);
  expect_everything_empty();
}

// Reads with the switch on again, so empty results cannot be explained by the take functions
// checking the switch.
TEST_F(Telemetry, OffAndOnAgainDiscardsUnreadRecord) {
  set_pipeline_telemetry(true);
  fill_every_slot();
  set_pipeline_telemetry(false);
  set_pipeline_telemetry(true);
  EXPECT_TRUE(take_pipeline_telemetry().is_none());
  EXPECT_FALSE(take_fallback_reason().has_value());
  EXPECT_FALSE(take_resource_record().has_value());
}

// Switching on while already on is not a reset; the finished entry must survive it.
TEST_F(Telemetry, SwitchingOnKeepsWhatIsRecorded) {
  set_pipeline_telemetry(true);
  push_route_span("Resize");
  pop_route_span();
  set_pipeline_telemetry(true);
  EXPECT_EQ(read_entries().size(), 1u);
}

// Entries alone are enough for a read-out. As no pipeline record was stored, the dict holds the
// entry list and none of the record's keys. The second take returns none because the first one
// consumed the entry.
TEST_F(Telemetry, EntriesWithoutRecordGiveSingleKeyDict) {
  set_pipeline_telemetry(true);
  push_route_span("Resize");
  set_operation_path("cpu");
  pop_route_span();
  TelemetryValue v = take_pipeline_telemetry();
  EXPECT_EQ(keys_of(v), (std::vector<std::string_view>{"operation_telemetry"}));
  const auto& entries = entries_of(v);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(keys_of(entries[0]),
            (std::vector<std::string_view>{"operation", "path", "vector_block_count", "scalar_tail_count",
                                           "mode_conversion_count", "handoff_count"}));
  EXPECT_EQ(str_at(entries[0], "operation"), "Resize");
  EXPECT_EQ(str_at(entries[0], "path"), "cpu");
  EXPECT_TRUE(take_pipeline_telemetry().is_none());
}

TEST_F(Telemetry, FullReadOutKeysOrderAndValues) {
  set_pipeline_telemetry(true);
  push_route_span("Resize");
  add_vector_blocks(5);
  add_scalar_tail(2);
  pop_route_span();
  // Adds a finished entry directly, without push or pop, so it lands after Resize in the list.
  record_unsupported_operation("Filter3x3");

  PipelineTelemetry p;
  p.requested_backend = BackendKind::Simd;
  p.actual_backend = BackendKind::Cpu;
  p.operation_count = 2;
  p.route_ns = 10;
  p.validation_ns = 20;
  p.backend_ns = 30;
  p.dispatch_count = 7;
  p.fallback_reason = "handed over";
  p.resize_coeff_cache_hits = 40;
  p.resize_coeff_cache_misses = 50;
  p.resource = counting_resource();
  record_pipeline_telemetry(p);

  TelemetryValue v = take_pipeline_telemetry();
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string_view>{"requested_backend", "actual_backend", "operation_count", "route_ns",
                                           "validation_ns", "backend_ns", "dispatch_count", "fallback_reason",
                                           "resize_coeff_cache_hits", "resize_coeff_cache_misses",
                                           "operation_telemetry", "resource"}));
  EXPECT_EQ(str_at(v, "requested_backend"), "simd");
  EXPECT_EQ(str_at(v, "actual_backend"), "cpu");
  EXPECT_EQ(int_at(v, "operation_count"), 2u);
  EXPECT_EQ(int_at(v, "route_ns"), 10u);
  EXPECT_EQ(int_at(v, "validation_ns"), 20u);
  EXPECT_EQ(int_at(v, "backend_ns"), 30u);
  EXPECT_EQ(int_at(v, "dispatch_count"), 7u);
  EXPECT_EQ(str_at(v, "fallback_reason"), "handed over");
  EXPECT_EQ(int_at(v, "resize_coeff_cache_hits"), 40u);
  EXPECT_EQ(int_at(v, "resize_coeff_cache_misses"), 50u);

  const auto& entries = entries_of(v);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(str_at(entries[0], "operation"), "Resize");
  // The path was not set by hand: adding 5 vector blocks moved it from the default to vector.
  EXPECT_EQ(str_at(entries[0], "path"), "vector");
  EXPECT_EQ(int_at(entries[0], "vector_block_count"), 5u);
  EXPECT_EQ(int_at(entries[0], "scalar_tail_count"), 2u);
  EXPECT_EQ(str_at(entries[1], "operation"), "Filter3x3");
  EXPECT_EQ(str_at(entries[1], "path"), "unsupported");

  const TelemetryValue& res = at(v, "resource");
  const std::vector<std::string_view> resource_keys{
      "upload_bytes",      "readback_bytes",    "auxiliary_bytes",      "parameter_bytes",
      "retained_cache_bytes", "full_frame_copy_count", "mode_conversion_count", "host_buffer_count",
      "host_buffer_bytes", "peak_live_host_bytes", "fused_operation_count"};
  // The two kernel buffer words are not shown.
  EXPECT_EQ(keys_of(res), resource_keys);
  // Index 0 is upload_bytes with 1 and index 10 is fused_operation_count with 11, so the key list
  // must stay in the order in which counting_resource numbers its fields.
  for (std::size_t i = 0; i < resource_keys.size(); ++i) EXPECT_EQ(int_at(res, resource_keys[i]), i + 1);

  EXPECT_TRUE(take_pipeline_telemetry().is_none());
}

// Unset optional fields stay in the dict with a none value instead of being dropped. Since at()
// fails on an absent key, these checks cover the presence of the key too.
TEST_F(Telemetry, ReadOutNoneFields) {
  set_pipeline_telemetry(true);
  PipelineTelemetry p;
  p.actual_backend = BackendKind::Gpu;
  record_pipeline_telemetry(p);
  TelemetryValue v = take_pipeline_telemetry();
  EXPECT_TRUE(at(v, "requested_backend").is_none());
  EXPECT_EQ(str_at(v, "actual_backend"), "gpu");
  EXPECT_TRUE(at(v, "dispatch_count").is_none());
  EXPECT_TRUE(at(v, "fallback_reason").is_none());
  EXPECT_TRUE(at(v, "resource").is_none());
  // A record without entries still carries the (empty) entry list.
  ASSERT_NE(at(v, "operation_telemetry").as_list(), nullptr);
  // The assertion before this ends the test on a null list, which is what makes the dereference
  // valid here.
  EXPECT_TRUE(at(v, "operation_telemetry").as_list()->empty());
  EXPECT_TRUE(take_pipeline_telemetry().is_none());
}

// Records are replaced, not summed: operation counts 1 and 2 read back as 2, not 3.
TEST_F(Telemetry, LaterRecordReplacesEarlier) {
  set_pipeline_telemetry(true);
  PipelineTelemetry a;
  a.operation_count = 1;
  record_pipeline_telemetry(a);
  PipelineTelemetry b;
  b.operation_count = 2;
  record_pipeline_telemetry(b);
  EXPECT_EQ(int_at(take_pipeline_telemetry(), "operation_count"), 2u);
}

// An open entry does not count as something to report, so the first read-out is none, yet it must
// not lose that entry. Outer appears once it is popped. The resource record and fallback reason
// are likewise untouched, as they are handed out by their own take functions.
TEST_F(Telemetry, ReadOutLeavesOpenEntriesAndPendingSlots) {
  set_pipeline_telemetry(true);
  push_route_span("Outer");
  store_resource_record(counting_resource());
  record_fallback_reason(BackendKind::Cpu, "why");
  EXPECT_TRUE(take_pipeline_telemetry().is_none());
  pop_route_span();
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Outer", "scalar-control", 0, 0, 0, 0}}));
  EXPECT_EQ(take_resource_record(), counting_resource());
  EXPECT_EQ(take_fallback_reason(), (FallbackReason{BackendKind::Cpu, "why"}));
}

// Handoffs counted with nothing open wait for the next push. Here 2 waiting plus 1 counted while
// Resize is open give 3, and Crop starts again from 0.
TEST_F(Telemetry, PendingHandoffsChargedToNextEntry) {
  set_pipeline_telemetry(true);
  count_handoff();
  count_handoff();
  push_route_span("Resize");
  count_handoff();  // charged to the open entry
  pop_route_span();
  push_route_span("Crop");  // the pending count was reset by the first push
  pop_route_span();
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Resize", "scalar-control", 0, 0, 0, 3},
                                                    {"Crop", "scalar-control", 0, 0, 0, 0}}));
}

// An unsupported entry is finished on arrival and skips the waiting count, so the handoff passes
// over Filter5x5 and reaches Invert, the next pushed entry.
TEST_F(Telemetry, UnsupportedEntryDoesNotTakePendingHandoffs) {
  set_pipeline_telemetry(true);
  count_handoff();
  record_unsupported_operation("Filter5x5");
  push_route_span("Invert");
  pop_route_span();
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Filter5x5", "unsupported", 0, 0, 0, 0},
                                                    {"Invert", "scalar-control", 0, 0, 0, 1}}));
}

// Open entries form a stack, and changes go to the top one. Inner gets the tail of 9; after its
// pop the path change reaches Outer. Entries are listed in the order they finish, so Inner comes
// before Outer.
TEST_F(Telemetry, NestedEntriesAndInnermostTarget) {
  set_pipeline_telemetry(true);
  pop_route_span();             // nothing open: no effect
  set_operation_path("cpu");    // nothing open: no effect
  add_vector_blocks(4);         // nothing open: no effect
  add_scalar_tail(4);           // nothing open: no effect
  push_route_span("Outer");
  push_route_span("Inner");
  set_operation_path("native-crop");
  add_scalar_tail(9);
  pop_route_span();
  set_operation_path("cpu");
  pop_route_span();
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Inner", "native-crop", 0, 9, 0, 0},
                                                    {"Outer", "cpu", 0, 0, 0, 0}}));
}

// A block count above zero turns the path into vector unless it is exactly native-copy; the blocks
// are added in both cases. A count of zero leaves the path alone. The native-crop and
// native-copy-x rows show that a shared prefix is not enough to keep the path.
TEST_F(Telemetry, VectorBlocksPathRule) {
  struct Case {
    std::string_view initial_path;
    std::uint64_t n;
    std::string_view path;
    std::uint64_t blocks;
  };
  const Case cases[] = {
      {"scalar-control", 0, "scalar-control", 0},
      {"scalar-control", 3, "vector", 3},
      {"native-copy", 0, "native-copy", 0},
      {"native-copy", 5, "native-copy", 5},
      {"native-crop", 2, "vector", 2},
      {"native-copy-x", 1, "vector", 1},
  };
  set_pipeline_telemetry(true);
  for (const Case& c : cases) {
    push_route_span("Op");
    set_operation_path(c.initial_path);
    add_vector_blocks(c.n);
    pop_route_span();
    // Reading inside the loop consumes the entry, so the size check of 1 holds for the next case
    // too.
    const auto entries = read_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, c.path) << c.initial_path << " + " << c.n;
    EXPECT_EQ(entries[0].vector_blocks, c.blocks) << c.initial_path << " + " << c.n;
  }
}

// Counters stop at the maximum instead of wrapping. With plain 64-bit addition, U64_MAX - 1 plus 5
// would become 3, and U64_MAX plus 1 would become 0.
TEST_F(Telemetry, CountersSaturate) {
  set_pipeline_telemetry(true);
  push_route_span("Op");
  add_vector_blocks(U64_MAX - 1);
  add_vector_blocks(5);
  add_scalar_tail(U64_MAX);
  add_scalar_tail(1);
  add_mode_conversions(U64_MAX);
  add_mode_conversions(1);
  pop_route_span();
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Op", "vector", U64_MAX, U64_MAX, U64_MAX, 0}}));

  record_host_buffer(U64_MAX - 10);
  // The byte total would wrap to 0 here, since U64_MAX - 10 plus 11 is one past the maximum. The
  // buffer count is separate and still reaches 2.
  record_host_buffer(11);
  EXPECT_EQ(take_kernel_buffer_counter(), (KernelBufferCounter{2, U64_MAX}));
}

// Mode conversions can arrive after their entry was popped, so with nothing open they go to the
// latest finished entry. A has 1 from while it was open, B has 1 from after its pop, and the call
// made before A appears nowhere.
TEST_F(Telemetry, ModeConversionsGoToOpenElseLastFinished) {
  set_pipeline_telemetry(true);
  add_mode_conversions(1);  // nothing at all yet: dropped
  push_route_span("A");
  add_mode_conversions(1);
  pop_route_span();
  push_route_span("B");
  pop_route_span();
  add_mode_conversions(1);  // none open: the last finished one, B
  add_mode_conversions(0);
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"A", "scalar-control", 0, 0, 1, 0},
                                                    {"B", "scalar-control", 0, 0, 1, 0}}));
}

TEST_F(Telemetry, ResetClearsEntriesOnly) {
  set_pipeline_telemetry(true);
  push_route_span("Finished");
  pop_route_span();
  push_route_span("Open");
  count_handoff();
  pop_route_span();
  count_handoff();  // pending
  push_route_span("StillOpen");
  PipelineTelemetry p;
  record_pipeline_telemetry(p);
  store_resource_record(counting_resource());

  reset_operation_telemetry();
  // Shows that the reset dropped StillOpen: had it stayed on the stack, this pop would finish it
  // and the list below would hold two entries instead of one.
  pop_route_span();  // the open stack is empty now
  push_route_span("After");
  pop_route_span();

  TelemetryValue v = take_pipeline_telemetry();
  EXPECT_FALSE(v.is_none());  // the record survives
  const auto& entries = entries_of(v);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(str_at(entries[0], "operation"), "After");
  EXPECT_EQ(int_at(entries[0], "handoff_count"), 0u);
  EXPECT_TRUE(take_resource_record().has_value());
}

TEST_F(Telemetry, FallbackReasons) {
  set_pipeline_telemetry(true);
  // There is one slot for the reason, so the second call replaces both backend and text of the
  // first, and taking it empties the slot.
  record_fallback_reason(BackendKind::Gpu, "first");
  record_fallback_reason(BackendKind::Simd, "second");
  EXPECT_EQ(take_fallback_reason(), (FallbackReason{BackendKind::Simd, "second"}));
  EXPECT_FALSE(take_fallback_reason().has_value());

  // note_fallback records Cpu and counts a handoff (pending, no entry open).
  note_fallback("GPU preflight failed");
  push_route_span("Resize");
  pop_route_span();
  EXPECT_EQ(take_fallback_reason(), (FallbackReason{BackendKind::Cpu, "GPU preflight failed"}));
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Resize", "scalar-control", 0, 0, 0, 1}}));

  // With an entry open the handoff is charged to it.
  push_route_span("Crop");
  note_fallback("again");
  pop_route_span();
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Crop", "scalar-control", 0, 0, 0, 1}}));
}

// Stored values are replaced while counted ones add up. The dispatch count stored as 2 and then 3
// reads back as 3, but two cache hits and one miss give {2, 1}. Taking a slot resets it, which the
// repeated takes confirm.
TEST_F(Telemetry, ResourceRecordAndRunCounters) {
  set_pipeline_telemetry(true);
  PipelineResourceCounters first;
  first.upload_bytes = 1;
  store_resource_record(first);
  store_resource_record(counting_resource());
  EXPECT_EQ(take_resource_record(), counting_resource());
  EXPECT_FALSE(take_resource_record().has_value());

  store_dispatch_count(2);
  store_dispatch_count(3);
  EXPECT_EQ(take_dispatch_count(), 3u);
  EXPECT_FALSE(take_dispatch_count().has_value());

  count_resize_coeff_cache_hit();
  count_resize_coeff_cache_hit();
  count_resize_coeff_cache_miss();
  EXPECT_EQ(take_resize_coeff_cache_counters(), (ResizeCoeffCacheCounters{2, 1}));
  EXPECT_EQ(take_resize_coeff_cache_counters(), ResizeCoeffCacheCounters{});

  record_host_buffer(10);
  auto buf = alloc_zeroed_counted(32);
  EXPECT_EQ(buf, mavrel::raster::Samples<std::uint8_t>(32, 0));
  // An empty allocation still counts as a buffer. The three buffers have 10, 32 and 0 bytes, hence
  // {3, 42}.
  auto empty = alloc_zeroed_counted(0);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(take_kernel_buffer_counter(), (KernelBufferCounter{3, 42}));
  EXPECT_EQ(take_kernel_buffer_counter(), KernelBufferCounter{});
}

// The switch, the open entries and the counters all belong to the calling thread. The main thread
// fills its state first, the worker then runs through off, on and off again, and neither may see
// the other's data.
TEST_F(Telemetry, OtherThreadsHaveTheirOwnState) {
  set_pipeline_telemetry(true);
  push_route_span("Main");
  count_handoff();
  store_dispatch_count(9);

  // Both flags start at the opposite of what is expected, so they pass only if the worker really
  // assigned them.
  bool worker_saw_flag = true;
  bool worker_read_none = false;
  std::vector<EntryView> worker_entries;
  std::thread worker([&] {
    worker_saw_flag = pipeline_telemetry_enabled();
    // Off on this thread: nothing is recorded here.
    push_route_span("Ignored");
    pop_route_span();
    worker_read_none = take_pipeline_telemetry().is_none();
    // On here: this thread's entries only, and no handoff from the main one.
    set_pipeline_telemetry(true);
    // Nothing should be open on this thread. If the stack were shared with the main thread, this
    // pop would finish Main, and it would turn up in the worker's entries.
    pop_route_span();
    push_route_span("Worker");
    pop_route_span();
    worker_entries = read_entries();
    EXPECT_FALSE(take_dispatch_count().has_value());
    // Clears the worker's state, and must leave the main thread switched on, as checked after the
    // join.
    set_pipeline_telemetry(false);
  });
  // The worker writes to locals captured by reference, so they may be read only after this join.
  worker.join();

  EXPECT_FALSE(worker_saw_flag);
  EXPECT_TRUE(worker_read_none);
  EXPECT_EQ(worker_entries, (std::vector<EntryView>{{"Worker", "scalar-control", 0, 0, 0, 0}}));
  // The main thread is still on, with its open entry and its counters intact.
  EXPECT_TRUE(pipeline_telemetry_enabled());
  pop_route_span();
  EXPECT_EQ(read_entries(), (std::vector<EntryView>{{"Main", "scalar-control", 0, 0, 0, 1}}));
  EXPECT_EQ(take_dispatch_count(), 9u);
}

}  // namespace
