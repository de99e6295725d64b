#pragma once
// The per-face record every font reader returns (FaceTables) and the shared
// record of a face's parsed content (ParsedTables), with the format tag, the
// metrics of one size and the per-face state cells. SFNT assembly fills them
// in font/sfnt_face.hpp; the non-SFNT readers fill the same records.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/font/fnt_header.hpp"
#include "fontengine/tt/bdf_table.hpp"
#include "fontengine/tt/cmap.hpp"
#include "fontengine/tt/cvt.hpp"
#include "fontengine/tt/fvar.hpp"
#include "fontengine/tt/avar.hpp"
#include "fontengine/tt/gasp.hpp"
#include "fontengine/tt/glyf.hpp"
#include "fontengine/tt/gvar.hpp"
#include "fontengine/tt/hdmx.hpp"
#include "fontengine/tt/hmtx.hpp"
#include "fontengine/tt/kern.hpp"
#include "fontengine/tt/maxp.hpp"
#include "fontengine/tt/name.hpp"
#include "fontengine/tt/os2.hpp"
#include "fontengine/tt/post.hpp"
#include "fontengine/tt/ps_font_info.hpp"
#include "fontengine/tt/sbit.hpp"
#include "fontengine/tt/sbix.hpp"
#include "fontengine/tt/sfnt.hpp"
#include "fontengine/tt/svg.hpp"
#include "fontengine/tt/varstore.hpp"
#include "fontengine/tt/vmtx.hpp"

namespace mavrel::fontengine {

// Records of other modules, held by shared handle here (their modules define
// them): the CFF tables, the Type 1 family, PFR, the hinter instance and the
// auto-hinter's measurements.
struct CffFont;
struct Cff2Font;
struct Type1Font;
struct CidType1Info;
struct PfrPhysicalFont;
struct HinterState;
struct StyleCoverage;
struct StyleMetrics;
struct AutohintExtra;
struct GrayPoolSlot;  // glyph loading's rasterizer pool (api/load.hpp)

// The format of an opened face. CidType1, Type1 and Type42 carry one byte of
// their reader's; WindowsFnt carries the font's header.
struct FontFormat {
  enum class Kind : std::uint8_t { Sfnt = 0, Bdf = 1, Pcf = 2, Pfr = 3, CidType1 = 4, Type1 = 5, Type42 = 6, WindowsFnt = 7 };
  Kind kind = Kind::Sfnt;
  std::uint8_t byte = 0;           // CidType1, Type1, Type42
  std::optional<FntHeader> fnt;    // WindowsFnt
  bool operator==(const FontFormat&) const = default;
  // Format equality as the handle layer tests it: the same kind and, for the
  // Type 1 family, the same byte; Windows FNT faces compare every header
  // field; the other kinds are equal by kind alone.
  bool eq(const FontFormat& other) const;
};

// A property of a BDF or PCF font (the BDF reader defines what it holds).
struct FontProperty {
  std::string name;
  std::variant<std::string, std::int32_t, std::uint32_t> value;  // text, integer, cardinal
  std::optional<std::string> text_z;  // a text value's copy when it holds no zero byte
  bool operator==(const FontProperty&) const = default;
};

// The metrics of one size.
struct SizeMetrics {
  std::int32_t x_scale = 0;  // 16.16, font units to 26.6
  std::int32_t y_scale = 0;
  std::int32_t ascender = 0;  // 26.6
  std::int32_t descender = 0;
  std::int32_t height = 0;
  std::int32_t max_advance = 0;
  std::uint32_t x_resolution = 0;  // dpi
  std::uint32_t y_resolution = 0;
  std::int32_t char_width = 0;  // 26.6, the requested character size
  std::int32_t char_height = 0;
  std::uint16_t x_ppem = 0;
  std::uint16_t y_ppem = 0;
  bool operator==(const SizeMetrics&) const = default;
};

// One available bitmap size of a face.
struct BitmapSize {
  std::int16_t height = 0;  // pixels
  std::int16_t width = 0;
  std::int32_t size = 0;    // 26.6
  std::int32_t x_ppem = 0;  // 26.6
  std::int32_t y_ppem = 0;
  bool operator==(const BitmapSize&) const = default;
};

// One of the four per-face cells (render targets 0 normal, 1 mono, 2 LCD,
// 3 vertical LCD) that the hinter keeps its per-size instance in; empty at
// creation, set at most once: to the instance, or to the error its creation
// failed with, which every later load of the size then gives at once.
struct FaceStateSlot {
  std::shared_ptr<HinterState> hinter;
  std::optional<FontError> failure;
};
using FaceStateCell = std::shared_ptr<FaceStateSlot>;

struct ParsedTables;

// The auto-hinter's per-face state, as new_face_shared_state makes it: its
// cells start empty and the auto-hinter fills them.
inline constexpr std::size_t kAutohintStyleCount = 59;
struct AutohintGlobals {
  std::shared_ptr<ParsedTables> tables;
  std::uint16_t glyph_count = 0;  // maxp's
  std::uint8_t italic = 0;        // read as the x-height increase limit
  // The per-glyph style arrays (autohint/style_coverage.hpp); the face layer
  // builds them from the face's glyph styles, kept below as the copy they
  // came from, together with the face's hinting option.
  std::shared_ptr<const StyleCoverage> coverage;
  std::shared_ptr<const std::vector<std::uint16_t>> coverage_source;
  std::int32_t hinting_option = 0;
  std::array<std::shared_ptr<const StyleMetrics>, kAutohintStyleCount> style_metrics{};
  std::shared_ptr<AutohintExtra> extra;
  std::uint64_t counter = 0;
  // Borrow counters of the coverage and of the style metrics cache: 0 free,
  // n > 0 readers, -1 one writer (autohint/globals.hpp takes them).
  std::int64_t coverage_borrow = 0;
  std::int64_t metrics_borrow = 0;
};

// The glyph record cache of a face: glyph index to shared record, behind a
// borrow flag (shared while looking up, exclusive while inserting), with a
// randomly keyed hash. A copy starts empty with a hash key of its own.
// A fresh hash key for a glyph record cache: a per-thread sequence seeded
// once from the system's random source (opening the random device for every
// cache cost more than copying a face's tables).
std::uint64_t glyph_cache_hash_key();

class GlyphRecordCache {
 public:
  struct Hash {
    std::uint64_t key = 0;
    std::size_t operator()(std::uint16_t glyph) const {
      std::uint64_t x = (glyph ^ key) * 0x9E3779B97F4A7C15ull;
      return static_cast<std::size_t>(x ^ (x >> 29));
    }
  };
  using Map = std::unordered_map<std::uint16_t, std::shared_ptr<const GlyphRecord>, Hash>;

  GlyphRecordCache() : map_(0, Hash{glyph_cache_hash_key()}) {}
  GlyphRecordCache(const GlyphRecordCache&) : GlyphRecordCache() {}
  GlyphRecordCache& operator=(const GlyphRecordCache&) {
    map_.clear();
    return *this;
  }

  Map& map() { return map_; }
  const Map& map() const { return map_; }
  // 0 free, > 0 shared borrows, -1 borrowed exclusively.
  int& borrow() { return borrow_; }

 private:
  Map map_;
  int borrow_ = 0;
};

// The self handle of ParsedTables: a weak handle, so that the record does
// not keep itself alive; holders of a plain reference obtain an owning handle
// from it. A copy of the record starts with the cell unset (re-armed).
class SelfHandle {
 public:
  SelfHandle() = default;
  SelfHandle(const SelfHandle&) {}
  SelfHandle& operator=(const SelfHandle&) {
    handle_.reset();
    return *this;
  }
  bool is_set() const { return !handle_.expired(); }
  void set(const std::shared_ptr<ParsedTables>& owner) { handle_ = owner; }
  std::shared_ptr<ParsedTables> lock() const { return handle_.lock(); }

 private:
  std::weak_ptr<ParsedTables> handle_;
};

// The bytes of the file and of the tables that ParsedTables keeps whole
// (loca, glyf, fpgm, prep): immutable once stored and shared by every copy of
// the record, so that a face made from a template's tables (and a
// re-instanced copy) refers to the template's bytes instead of copying
// megabytes. A face opened from a shared file buffer borrows the file and its
// tables from that buffer (`borrow`, `part`) without copying them. Reads like
// a std::vector<std::uint8_t>; storing new bytes (assignment, assign, insert)
// gives this record a buffer of its own.
class TableBytes {
 public:
  TableBytes() = default;
  TableBytes(std::vector<std::uint8_t> bytes) { adopt(std::move(bytes)); }
  TableBytes(std::initializer_list<std::uint8_t> bytes) { adopt(std::vector<std::uint8_t>(bytes)); }
  TableBytes& operator=(std::vector<std::uint8_t> bytes) {
    adopt(std::move(bytes));
    return *this;
  }
  TableBytes& operator=(std::initializer_list<std::uint8_t> bytes) {
    adopt(std::vector<std::uint8_t>(bytes));
    return *this;
  }
  template <class It>
  void assign(It first, It last) {
    adopt(std::vector<std::uint8_t>(first, last));
  }
  template <class It>
  void insert(const std::uint8_t* at, It first, It last) {
    std::vector<std::uint8_t> v(begin(), end());
    v.insert(v.begin() + (at - begin()), first, last);
    adopt(std::move(v));
  }

  // `size` bytes at `data`, kept alive by `owner` (which must hold them
  // unchanged for its whole life); nothing is copied.
  static TableBytes borrow(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
    TableBytes t;
    if (size == 0 || !data) return t;
    t.owner_ = std::move(owner);
    t.data_ = data;
    t.size_ = size;
    return t;
  }
  // `size` bytes from `offset` of these bytes, sharing their buffer; empty
  // when the range does not lie inside them.
  TableBytes part(std::size_t offset, std::size_t size) const {
    if (offset > size_ || size > size_ - offset) return TableBytes{};
    return borrow(owner_, data_ + offset, size);
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  // Whether two records refer to the same bytes of one buffer.
  bool shares_with(const TableBytes& other) const {
    return data_ != nullptr && data_ == other.data_ && size_ == other.size_;
  }

  friend bool operator==(const TableBytes& a, const TableBytes& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const TableBytes& a, const std::vector<std::uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void adopt(std::vector<std::uint8_t> bytes) {
    owner_.reset();
    data_ = nullptr;
    size_ = 0;
    if (bytes.empty()) return;
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = held->data();
    size_ = held->size();
    owner_ = std::move(held);
  }
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A parsed table that never changes once the face is built, held by shared
// handle so that copies of ParsedTables (a face opened from a template's
// tables, a re-instanced copy) share it instead of copying thousands of
// metrics, names and mappings. Reads like a const T; `edit` gives this record
// its own copy to change (building and tests).
template <class T>
class SharedRecord {
 public:
  SharedRecord() = default;
  SharedRecord(T value) : held_(std::make_shared<T>(std::move(value))) {}
  SharedRecord& operator=(T value) {
    held_ = std::make_shared<T>(std::move(value));
    return *this;
  }

  const T& operator*() const { return held_ ? *held_ : empty(); }
  const T* operator->() const { return &**this; }
  operator const T&() const { return **this; }

  T& edit() {
    if (!held_ || held_.use_count() > 1) held_ = std::make_shared<T>(**this);
    return *held_;
  }

 private:
  static const T& empty() {
    static const T none{};
    return none;
  }
  std::shared_ptr<T> held_;
};

// The parsed content of one face, shared by atomic reference count between
// the face's FaceTables, the auto-hinter's state and every glyph load. It is
// immutable after the build except for the scaler state, the glyph cache and
// the hinter's cells.
struct ParsedTables {
  // The gvar error recorded at assembly (reported when coordinates change).
  std::optional<FontError> gvar_status;

  // Source.
  TableBytes font_bytes;  // the whole input file
  TableDirectory directory;

  SharedRecord<CmapTable> cmap;  // empty when unusable

  // Variation coordinates (empty without fvar).
  std::vector<std::int32_t> design_coords;       // 16.16 design units, one per axis
  std::vector<std::int16_t> normalized_f2dot14;  // after avar
  std::vector<std::int32_t> normalized;          // 16.16
  std::vector<std::int32_t> blend_coords;        // a copy of normalized

  SharedRecord<HmtxMetrics> hmtx;  // empty when unusable
  SharedRecord<NameTable> names;

  TableBytes loca_bytes;  // empty when absent
  TableBytes glyf_bytes;

  std::optional<FvarTable> fvar;
  std::optional<AvarTable> avar;
  std::optional<GvarTable> gvar;
  std::optional<HvarTable> hvar;
  std::optional<MvarTable> mvar;

  std::optional<GaspTable> gasp;
  std::optional<VerticalMetrics> vmtx;
  std::optional<HdmxTable> hdmx;
  std::shared_ptr<const KernTable> kern;  // shared by copies of the record
  std::optional<CvtValues> cvt;
  std::optional<SvgTable> svg;
  std::optional<Os2Table> os2;
  std::shared_ptr<const PostTable> post;  // shared by copies of the record (thousands of glyph names)

  std::optional<SbitTables> sbit;  // EBLC/CBLC with their data tables
  std::optional<SbixTable> sbix;

  std::shared_ptr<const CffFont> cff;
  std::shared_ptr<const Cff2Font> cff2;

  TableBytes fpgm;
  TableBytes prep;

  // Collection.
  std::uint64_t sfnt_offset = 0;     // where this face's offset table starts
  std::uint64_t face_index_arg = 0;  // the face-index word as given
  std::uint64_t num_faces = 1;

  GlyphRecordCache glyph_cache;
  SelfHandle self_handle;

  std::uint32_t interpreter_version = 40;
  float size = 0.0f;

  // Scaler state (apply_size_to_scaler).
  std::int32_t req_x_scale = 0;
  std::int32_t req_y_scale = 0;
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::int32_t max_scale = 0;
  std::uint32_t max_ppem = 0;
  std::int32_t x_ratio = 0x10000;
  std::int32_t y_ratio = 0x10000;
  std::int32_t point_size = 0;  // 26.6

  // 2x2 16.16 matrix xx, xy, yx, yy.
  std::array<std::int32_t, 4> transform{0x10000, 0, 0, 0x10000};

  // Vertical.
  std::uint16_t has_vertical = 0;
  std::uint16_t advance_height_max = 0;
  std::uint16_t num_long_ver_metrics = 0;

  // head.
  std::uint16_t units_per_em = 0;
  std::int16_t x_min = 0;
  std::int16_t y_min = 0;
  std::int16_t x_max = 0;
  std::int16_t y_max = 0;
  std::int16_t index_to_loc_format = 0;
  std::uint16_t flags = 0;
  std::uint16_t mac_style = 0;
  std::uint16_t lowest_rec_ppem = 0;

  HheaMetrics hhea;
  MaxpValues maxp;  // all 0 when maxp could not be parsed

  std::uint8_t variations_active = 0;

  // An owning handle to this record (empty before the record is shared).
  std::shared_ptr<ParsedTables> shared_self() const { return self_handle.lock(); }
};

// Puts a record under a shared handle and sets its self handle to it.
std::shared_ptr<ParsedTables> share_parsed_tables(ParsedTables&& tables);

// The face's cache of entries that depend on its outlines, charmap and size,
// keyed by their user; every change of outlines (variations), of the charmap
// or of the size empties it.
struct FaceGlyphCache {
  std::map<std::uint64_t, std::shared_ptr<const void>> entries;
};

// The per-face record that opening returns (the face layer's face core).
struct FaceTables {
  std::string family_name;
  std::string style_name;
  std::vector<FontProperty> font_properties;  // BDF and PCF
  // Format-specific records of the other formats (absent for SFNT).
  std::shared_ptr<const Type1Font> type1;
  std::shared_ptr<const CidType1Info> cid_type1;
  std::shared_ptr<const PfrPhysicalFont> pfr;
  // The PostScript font information of a face of the Type 1 family.
  std::optional<PsFontInfo> ps_font_info;
  std::optional<BdfPropertyTable> bdf_properties;  // the SFNT 'BDF ' table
  std::shared_ptr<AutohintGlobals> shared_state;
  FontFormat format;
  std::shared_ptr<ParsedTables> parsed_tables;
  std::array<FaceStateCell, 4> hinter_cells;
  // The selected charmap: an index into the face's charmap list (the cmap
  // records; for a Type 1 face its two built-in charmaps), -1 for none.
  std::int64_t unicode_charmap = -1;
  float size = 0.0f;  // the current vertical pixels per EM (0 without a size)
  SizeMetrics size_metrics;
  std::uint8_t italic = 0;
  std::uint8_t caller_flag = 0;
  // The coverage rasterizer's scratch cells, lent to one render at a time;
  // made by the first rendering load.
  std::shared_ptr<GrayPoolSlot> raster_pool;
  std::shared_ptr<FaceGlyphCache> glyph_cache;
  // Type 1 multiple masters: the current blend weights (16.16, one per
  // master) and whether design coordinates were set.
  std::vector<std::int32_t> blend_weights;
  bool mm_coords_set = false;
};

}  // namespace mavrel::fontengine
