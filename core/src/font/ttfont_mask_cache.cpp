// The rendered-mask cache of a font: getmask2's masks kept by everything
// that shapes them (every text option and the text), checked against the
// font's state on every lookup, bounded in bytes with least-recently-used
// eviction.
#include <cstring>
#include <type_traits>
#include <utility>

#include "font/ttfont.hpp"

namespace mavrel::font::ttfont {

namespace {

template <class T>
void put_raw(std::string& key, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  key.append(b, sizeof(T));
}

// A text: its length, then its bytes.
void put_text(std::string& key, std::string_view s) {
  put_raw(key, static_cast<std::uint64_t>(s.size()));
  key.append(s);
}

// An optional text: a presence byte, then the text.
void put_optional(std::string& key, const std::optional<std::string>& s) {
  key.push_back(s ? 1 : 0);
  if (s) put_text(key, *s);
}

// Every option of `o` (each field in a fixed place, texts with their
// lengths, so that two different option sets never give the same key),
// then the text.
void build_mask_key(std::string& key, std::string_view text, const TextOptions& o) {
  key.clear();
  const std::uint32_t flags = (o.start ? 1u : 0u) | (o.ink ? 2u : 0u) | (o.features ? 4u : 0u) |
                              (o.embedded_color ? 8u : 0u) | (o.features_invalid ? 16u : 0u) |
                              (o.stroke_filled ? 32u : 0u) | (o.strict_anchor_length ? 64u : 0u) |
                              (o.start_invalid ? 128u : 0u) | (o.has_args ? 256u : 0u) |
                              (o.has_kwargs ? 512u : 0u);
  put_raw(key, flags);
  put_raw(key, o.stroke_width);
  if (o.start) {
    put_raw(key, o.start->first);
    put_raw(key, o.start->second);
  }
  if (o.ink) put_raw(key, *o.ink);
  put_optional(key, o.mode);
  put_optional(key, o.direction);
  put_optional(key, o.language);
  put_optional(key, o.anchor);
  if (o.features) {
    put_raw(key, static_cast<std::uint64_t>(o.features->size()));
    for (const std::string& f : *o.features) put_text(key, f);
  }
  key.append(text);
}

}  // namespace

std::shared_ptr<const RenderedText> MaskCache::find(const MaskStamp& stamp, std::string_view key) {
  if (!(stamp == stamp_)) {
    clear();
    stamp_ = stamp;
    return nullptr;
  }
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  if (it->second != entries_.begin()) entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->mask;
}

void MaskCache::insert(const MaskStamp& stamp, std::string_view key, std::shared_ptr<const RenderedText> mask) {
  if (!mask) return;
  if (!(stamp == stamp_)) {
    clear();
    stamp_ = stamp;
  }
  if (mask->bytes.size() > ENTRY_LIMIT) return;
  const std::size_t cost = mask->bytes.size() + key.size() + ENTRY_OVERHEAD;
  if (cost > BYTE_LIMIT) return;
  if (const auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->cost;
    entries_.erase(it->second);
    index_.erase(it);
  }
  while (!entries_.empty() && bytes_ + cost > BYTE_LIMIT) {
    Entry& last = entries_.back();
    bytes_ -= last.cost;
    index_.erase(std::string_view(last.key));
    entries_.pop_back();
  }
  entries_.push_front(Entry{std::string(key), std::move(mask), cost});
  index_.emplace(std::string_view(entries_.front().key), entries_.begin());
  bytes_ += cost;
}

void MaskCache::clear() {
  index_.clear();
  entries_.clear();
  bytes_ = 0;
}

MaskStamp TrueTypeFont::mask_stamp() const {
  MaskStamp s;
  s.core = face.core.identity();
  s.core_generation = face.core.generation();
  s.sizes = face.sizes.identity();
  s.sizes_generation = face.sizes.generation();
  s.face_index = face.face_index;
  s.charmap_index = face.charmap_index;
  s.face_flags = face.face_flags;
  s.hinting_option = face.hinting_option;
  s.transform = face.transform;
  s.delta = face.delta;
  s.size_metrics = size_metrics;
  s.size = size;
  return s;
}

CoreResult<std::shared_ptr<const RenderedText>> TrueTypeFont::getmask2_cached(std::string_view text,
                                                                              const TextOptions& o) const {
  // Only texts that fit a kept mask are worth a key: a longer one is
  // rendered for the call alone.
  if (text.size() > MaskCache::ENTRY_LIMIT) {
    auto m = getmask2(text, o);
    if (!m) return std::unexpected(std::move(m.error()));
    return std::make_shared<const RenderedText>(std::move(*m));
  }
  build_mask_key(masks.scratch, text, o);
  const MaskStamp stamp = mask_stamp();
  if (auto hit = masks.find(stamp, masks.scratch)) return hit;
  auto m = getmask2(text, o);
  if (!m) return std::unexpected(std::move(m.error()));
  auto kept = std::make_shared<const RenderedText>(std::move(*m));
  // A mask is kept only for the state it was rendered in from start to end.
  if (mask_stamp() == stamp) masks.insert(stamp, masks.scratch, kept);
  return kept;
}

}  // namespace mavrel::font::ttfont
