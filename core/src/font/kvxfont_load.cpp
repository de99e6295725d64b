// Loading bitmap fonts from disk: the glyph image beside the metrics file,
// the reader of 1-bit PBM atlases, and the one-entry cache of small fonts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>

#include "font/kvxfont.hpp"
#include "image/open.hpp"
#include "ops/array.hpp"

namespace mavrel::font::kvxfont {

namespace {

// Turns a metrics path into a font by finding a usable glyph image with the same stem.
// load_bitmap_font reads the metrics once, then for each candidate image tries the cache, the
// built-in font, the general image opener and last the PBM reader here; the first usable result
// wins. The bytes of both files are the cache key, so they are kept until the font is built. The
// cache is a single process-wide entry behind a mutex, reached through an atomic pointer, and
// fonts enter and leave it as copies that share their tables.
constexpr std::size_t CACHE_SIZE_LIMIT = 131'072;
// Compared with width times height: a 256 x 256 atlas is still kept, a 257 x 256 one is not.
constexpr std::uint64_t CACHE_PIXEL_LIMIT = 65'536;
// Tried in this order, so a PNG wins when several images share the stem.
constexpr std::string_view GLYPH_EXTENSIONS[] = {".png", ".gif", ".pbm"};

using Bytes = std::vector<std::uint8_t>;

// The whole file, or the errno of the failure.
std::expected<Bytes, int> read_whole_file(const std::string& path) {
  // c_str() would stop at the zero byte and open a different, shorter path, so such a path is
  // refused before it reaches the system.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  Bytes out;
  struct stat st{};
  // The size is only a hint for the reservation. The loop below reads until read() returns 0, so a
  // file that has grown since, or one with no known size, is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(code);
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  ::close(fd);
  return out;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// --- The cache -------------------------------------------------------------

struct CacheEntry {
  Bytes metrics;
  Bytes glyph_image;
  KvxBitmapFont font;
};

// Created on its first store; a plain mutex, so a holder that leaves by
// exception leaves nothing poisoned behind.
struct BitmapFontCache {
  std::mutex mutex;
  std::optional<CacheEntry> entry;
};

// Null until the first store, so a lookup before then returns without creating the cache or taking
// a lock.
std::atomic<BitmapFontCache*> cache_cell{nullptr};

// The static is constructed once even when threads race here, and later calls store the same
// address again. The release store pairs with the acquire load in cache_lookup: a reader that sees
// the pointer also sees a constructed mutex.
BitmapFontCache& cache_for_store() {
  static BitmapFontCache cache;
  cache_cell.store(&cache, std::memory_order_release);
  return cache;
}

bool cacheable(std::span<const std::uint8_t> metrics, std::span<const std::uint8_t> glyph_image) {
  // Written as a subtraction so that the sum cannot overflow; the first test keeps it from going
  // below zero. Metrics of 100,000 bytes leave 31,072 for the image.
  return metrics.size() <= CACHE_SIZE_LIMIT && glyph_image.size() <= CACHE_SIZE_LIMIT - metrics.size();
}

// Matches by content, not by path: an edited file misses, and the same two files under another
// name hit. The copy is made while the lock is held, so a concurrent store cannot replace the
// entry halfway; afterwards the shared pointers keep the tables alive even if the entry is
// replaced.
std::optional<KvxBitmapFont> cache_lookup(std::span<const std::uint8_t> metrics,
                                          std::span<const std::uint8_t> glyph_image) {
  if (!cacheable(metrics, glyph_image)) return std::nullopt;
  BitmapFontCache* cache = cache_cell.load(std::memory_order_acquire);
  if (!cache) return std::nullopt;
  std::lock_guard lock(cache->mutex);
  if (!cache->entry || !same_bytes(cache->entry->metrics, metrics) ||
      !same_bytes(cache->entry->glyph_image, glyph_image)) {
    return std::nullopt;
  }
  return cache->entry->font.clone();
}

void store_bitmap_font_cache(std::span<const std::uint8_t> metrics, std::span<const std::uint8_t> glyph_image,
                             const KvxBitmapFont& font) {
  BitmapFontCache& cache = cache_for_store();
  // Tested here as well because the built-in branch of load_bitmap_font stores without a size test
  // of its own.
  if (!cacheable(metrics, glyph_image)) return;
  // The copies of the file bytes are made before locking, so other threads wait only for the move.
  CacheEntry entry{Bytes(metrics.begin(), metrics.end()), Bytes(glyph_image.begin(), glyph_image.end()),
                   font.clone()};
  std::lock_guard lock(cache.mutex);
  cache.entry = std::move(entry);
}

// --- PBM -------------------------------------------------------------------

bool token_space(std::uint8_t b) { return b == '\t' || b == '\n' || b == '\r' || b == ' '; }

// The next token from `cursor`, skipping whitespace and comments (a "#" at
// the start of a token runs to the next line feed); none at the end.
std::optional<std::span<const std::uint8_t>> next_token(PbmCursor& cursor) {
  const auto bytes = cursor.bytes;
  std::size_t& at = cursor.position;
  for (;;) {
    while (at < bytes.size() && token_space(bytes[at])) ++at;
    if (at < bytes.size() && bytes[at] == '#') {
      while (at < bytes.size() && bytes[at] != '\n') ++at;
      // Whitespace may follow a comment, and another comment after that, so both skips start over.
      continue;
    }
    break;
  }
  if (at >= bytes.size()) return std::nullopt;
  // Only whitespace ends a token, and the cursor stays on that byte. The raster separator check
  // relies on this, since it must see the byte right after the height.
  const std::size_t start = at;
  while (at < bytes.size() && !token_space(bytes[at])) ++at;
  return bytes.subspan(start, at - start);
}

bool token_is(std::span<const std::uint8_t> token, std::string_view text) {
  return token.size() == text.size() && std::equal(token.begin(), token.end(), text.begin());
}

CoreResult<std::uint32_t> header_number(PbmCursor& cursor, std::string_view label) {
  return parse_pbm_header_number(next_token(cursor), label);
}

}  // namespace

CoreResult<std::uint32_t> parse_pbm_header_number(std::optional<std::span<const std::uint8_t>> token,
                                                  std::string_view label) {
  if (!token) return std::unexpected(CoreError::ValueError("missing PBM " + std::string(label)));
  auto invalid = [&] { return std::unexpected(CoreError::ValueError("invalid PBM " + std::string(label))); };
  std::span<const std::uint8_t> digits = *token;
  // One sign at most: "+12" gives 12, while "+" alone and "++12" are invalid.
  if (!digits.empty() && digits[0] == '+') digits = digits.subspan(1);
  if (digits.empty()) return invalid();
  std::uint64_t value = 0;
  for (const std::uint8_t d : digits) {
    if (d < '0' || d > '9') return invalid();
    value = value * 10 + (d - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit arithmetic cannot wrap, however long the token is.
    if (value > 0xFFFF'FFFFull) return invalid();
  }
  if (value == 0) return invalid();
  return static_cast<std::uint32_t>(value);
}

CoreResult<PbmRaster> pbm_expect_raster_separator(PbmCursor& cursor) {
  if (cursor.position >= cursor.bytes.size()) {
    return std::unexpected(CoreError::IOError("image file is truncated (0 bytes not processed)"));
  }
  const std::uint8_t b = cursor.bytes[cursor.position];
  if (b != '\t' && b != '\n' && b != '\f' && b != '\r' && b != ' ') {
    return std::unexpected(CoreError::ValueError("invalid PBM raster separator"));
  }
  ++cursor.position;
  bool crlf = false;
  // CR LF is taken as one separator, and the flag is kept because decode_pbm_atlas treats a short
  // raster differently after it.
  if (b == '\r' && cursor.position < cursor.bytes.size() && cursor.bytes[cursor.position] == '\n') {
    ++cursor.position;
    crlf = true;
  }
  return PbmRaster{cursor.bytes.subspan(cursor.position), crlf};
}

std::optional<AtlasSource> decode_pbm_atlas(std::span<const std::uint8_t> file) {
  PbmCursor cursor{file, 0};
  const auto magic = next_token(cursor);
  auto width = header_number(cursor, "width");
  if (!width) return std::nullopt;
  auto height = header_number(cursor, "height");
  if (!height) return std::nullopt;
  // The size is checked before the raster is allocated, so a header with refused dimensions costs
  // no memory.
  auto dims = raster::CheckedDims::create(*width, *height, 1);
  if (!dims) return std::nullopt;
  // Rows are padded to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes.
  const std::size_t row_bytes = (std::size_t{*width} + 7) / 8;
  const std::size_t raster_len = row_bytes * *height;
  const bool binary = magic && token_is(*magic, "P4");
  if (!binary && !(magic && token_is(*magic, "P1"))) return std::nullopt;

  raster::Samples<std::uint8_t> raster = raster::zeroed_samples<std::uint8_t>(raster_len);
  if (binary) {
    auto separated = pbm_expect_raster_separator(cursor);
    if (!separated) return std::nullopt;
    if (separated->rest.size() < raster_len) {
      // A short raster after a one-byte separator means no atlas, and the caller moves on. After
      // CR LF the font still loads, with the header's size, and the error waits until rendering.
      if (!separated->crlf) return std::nullopt;
      return AtlasSource(UnreadableAtlas{CoreError::SystemError(std::string(GETMASK_SYSTEM_ERROR)), *width,
                                         *height, ATLAS_MODE_1});
    }
    // A set PBM bit is black: stored inverted, black reads 0 and white 255.
    for (std::size_t i = 0; i < raster_len; ++i) raster[i] = static_cast<std::uint8_t>(~separated->rest[i]);
  } else {
    for (std::uint32_t y = 0; y < *height; ++y) {
      for (std::uint32_t x = 0; x < *width; ++x) {
        const auto token = next_token(cursor);
        if (!token) return std::nullopt;
        if (token_is(*token, "0")) {
          // The raster starts as zeros, which is black, so only a white "0" has to set its bit,
          // leftmost pixel in the highest bit. For x = 10 that is byte 1 of the row, mask 0x20.
          raster[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        } else if (!token_is(*token, "1")) {
          return std::nullopt;
        }
      }
    }
  }
  auto image = ops::array::from_raw_bytes("1", *width, *height, std::span<const std::uint8_t>(raster));
  if (!image) return std::nullopt;
  return AtlasSource(std::move(*image));
}

// ---------------------------------------------------------------------------
// Loading

std::string bitmap_font_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_start);
  if (name.empty() || name == "..") return std::string(path);
  // Only the last component is searched, so a dot in a directory name is not taken for an
  // extension: "a.b/font" stays whole, "a.b/font.x.y" becomes "a.b/font.x", and ".font" is
  // unchanged.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(path);
  return std::string(path.substr(0, name_start + dot));
}

CoreResult<LoadedBitmapFont> load_bitmap_font(const std::string& path) {
  auto metrics = read_whole_file(path);
  if (!metrics) return std::unexpected(CoreError::Io(OsIoError::from_errno(metrics.error())));
  const std::string stem = bitmap_font_stem(path);

  for (const std::string_view extension : GLYPH_EXTENSIONS) {
    std::string candidate = stem + std::string(extension);
    auto glyph_image = read_whole_file(candidate);
    // Any read failure, not just a missing file, passes on to the next extension.
    if (!glyph_image) continue;

    if (auto cached = cache_lookup(*metrics, *glyph_image)) {
      return LoadedBitmapFont{std::move(*cached), std::move(candidate)};
    }
    if (same_bytes(*metrics, default_bitmap_font_metrics()) &&
        same_bytes(*glyph_image, default_bitmap_font_atlas())) {
      // If the built-in font failed to build, its error is dropped and the files are decoded like
      // any others.
      if (auto builtin = default_kvxfont()) {
        store_bitmap_font_cache(*metrics, *glyph_image, *builtin);
        return LoadedBitmapFont{std::move(*builtin), std::move(candidate)};
      }
    }

    // Decoding: the image is opened and its pixels computed here, so that a
    // file that cannot be decoded is passed over like one that cannot be
    // opened.
    const bool keep_for_cache = cacheable(*metrics, *glyph_image);
    std::optional<AtlasSource> atlas;
    {
      // The opener gets its own copy, because the original bytes are still needed for the PBM
      // reader and as the cache key.
      auto opened = image::open_image_from_bytes(Bytes(*glyph_image), std::nullopt);
      if (opened && opened->pixels()) atlas = AtlasSource(std::move(*opened));
    }
    const bool pbm_magic = glyph_image->size() >= 2 && (*glyph_image)[0] == 'P' &&
                           ((*glyph_image)[1] == '1' || (*glyph_image)[1] == '4');
    if (!atlas && pbm_magic) atlas = decode_pbm_atlas(*glyph_image);
    if (!atlas) continue;

    // Stays true when the image cannot tell its size, which keeps such a font out of the cache.
    // The size has to be read here, before the atlas is moved into the loader.
    bool large = true;
    if (const auto* unreadable = std::get_if<UnreadableAtlas>(&*atlas)) {
      large = std::uint64_t{unreadable->width} * unreadable->height > CACHE_PIXEL_LIMIT;
    } else if (auto size = std::get<image::CoreImage>(*atlas).size()) {
      large = std::uint64_t{size->width} * size->height > CACHE_PIXEL_LIMIT;
    }

    auto font = load_kvxfont_with_image(*metrics, std::move(*atlas));
    if (font) {
      if (keep_for_cache && !large) store_bitmap_font_cache(*metrics, *glyph_image, *font);
      return LoadedBitmapFont{std::move(*font), std::move(candidate)};
    }
    // Only a wrong image mode lets the search go on. Other errors, such as bad metrics, are
    // returned at once instead of ending up as a missing glyph file. Metrics are first parsed
    // here, so bad ones go unreported when no image could be decoded.
    if (font.error().kind() == CoreError::Kind::TypeError && font.error().message() == "invalid font image mode") {
      continue;
    }
    return std::unexpected(std::move(font.error()));
  }
  return std::unexpected(CoreError::OsError("cannot find glyph data file " + stem + ".{gif|pbm|png}"));
}

}  // namespace mavrel::font::kvxfont
