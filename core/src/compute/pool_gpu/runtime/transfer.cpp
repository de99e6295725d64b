/*
 * Moves images between host memory and GPU buffers. An upload checks its sizes, brings the samples
 * into whole 32-bit words (packed, or one word a pixel) and queues them into buffer A of a working
 * set. A readback checks that the buffer is long enough, maps it through `with_mapped`, copies the
 * pixels into a new host image and unmaps. Large pixel loops go through `for_pixels`, which may
 * split them over the thread pool. The last functions convert finished images between channel
 * layouts, compute packed sizes and build shared errors.
 */
#include "compute/pool_gpu/runtime/transfer.hpp"

#include <bit>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "compute/telemetry.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using raster::DynamicImage;
namespace wgpu = device::wgpu;

// Pixel loops of this size or more run on the pool.
constexpr std::size_t PARALLEL_PIXELS = 262'144;

// Rounds up, so 4 bytes take 1 word and 5 take 2. The addition wraps for values above 2^64 - 4.
std::uint64_t words_for(std::uint64_t bytes) { return (bytes + 3) / 4; }

// The transport words are little-endian: byte k of a word is bits 8k to 8k + 7.
static_assert(std::endian::native == std::endian::little);

// Copying through memcpy allows any address; RGB pixels start at multiples of 3, which are often
// not word-aligned.
std::uint32_t load_word(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
void store_word(std::uint8_t* p, std::uint32_t w) { std::memcpy(p, &w, 4); }

// Pixels [begin, end) of RGB bytes into transport words with alpha 255:
// four pixels (three source words) at a time, the rest byte by byte.
void rgb_bytes_to_words(const std::uint8_t* in, std::uint8_t* out, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  // Each round reads exactly the 12 bytes of its four pixels, so the loop never touches a byte
  // beyond `end`.
  for (; i + 4 <= end; i += 4) {
    const std::uint32_t a = load_word(in + 3 * i);
    const std::uint32_t b = load_word(in + 3 * i + 4);
    const std::uint32_t c = load_word(in + 3 * i + 8);
    store_word(out + 4 * i, a | 0xFF000000u);
    // With source bytes 0 to 11, a is 0x03020100 and b is 0x07060504; this yields 0xFF050403, the
    // bytes 3, 4, 5 and 255. The OR also wipes the foreign byte that the shift leaves in the top
    // position, since anything ORed with 0xFF is 0xFF.
    store_word(out + 4 * i + 4, (a >> 24) | (b << 8) | 0xFF000000u);
    store_word(out + 4 * i + 8, (b >> 16) | (c << 16) | 0xFF000000u);
    store_word(out + 4 * i + 12, (c >> 8) | 0xFF000000u);
  }
  // At most three pixels are left here, and a word load could run past the end of the source.
  for (; i < end; ++i) {
    out[4 * i] = in[3 * i];
    out[4 * i + 1] = in[3 * i + 1];
    out[4 * i + 2] = in[3 * i + 2];
    out[4 * i + 3] = 255;
  }
}

// Pixels [begin, end) of transport words into RGB bytes (byte 3 dropped):
// four words into three at a time, the rest byte by byte.
void words_to_rgb_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    // Alpha must be cleared before the words are joined, or it would be mixed into the
    // neighbouring pixel's colour bytes.
    const std::uint32_t a = load_word(in + 4 * i) & 0xFFFFFFu;
    const std::uint32_t b = load_word(in + 4 * i + 4) & 0xFFFFFFu;
    const std::uint32_t c = load_word(in + 4 * i + 8) & 0xFFFFFFu;
    const std::uint32_t d = load_word(in + 4 * i + 12) & 0xFFFFFFu;
    // For pixels (1,2,3), (4,5,6), (7,8,9) and (10,11,12) the three words are 0x04030201,
    // 0x08070605 and 0x0C0B0A09, which lie in memory as the bytes 1 to 12. Exactly 12 bytes are
    // written, so ranges handled by different tasks do not overlap.
    store_word(out + 3 * i, a | (b << 24));
    store_word(out + 3 * i + 4, (b >> 8) | (c << 16));
    store_word(out + 3 * i + 8, (c >> 16) | (d << 8));
  }
  for (; i < end; ++i) {
    out[3 * i] = in[4 * i];
    out[3 * i + 1] = in[4 * i + 1];
    out[3 * i + 2] = in[4 * i + 2];
  }
}

// Runs body(begin, end) over [0, n): on the pool for large n. A failing task
// can only be an allocation failure, reported as such.
template <class Body>
CoreResult<void> for_pixels(std::size_t n, Body&& body) {
  // Below the threshold the body runs once on the calling thread. Above it the range is split, so
  // a body may write only the pixels of its own range and must not depend on the order of ranges.
  if (n < PARALLEL_PIXELS) {
    body(std::size_t{0}, n);
    return {};
  }
  return from_pool(support::parallel_for(n, 16'384, body));
}

// Writes `bytes` at offset 0 of `buffer`, padded with zeros to whole words,
// with an optional patch: the whole words straight from the source, the
// last partial word and the patched words made on the side. One step.
void write_padded(GpuContext& ctx, const GpuBuffer& buffer, std::span<const std::uint8_t> bytes,
                  std::optional<BytePatch> patch) {
  // Clears the two low bits: 10 bytes give 8 that can be written directly and a tail of 2.
  const std::size_t aligned = bytes.size() & ~std::size_t{3};
  // The check uses the padded length, so 10 bytes need a buffer of at least 12.
  invariant(words_for(bytes.size()) * 4 <= buffer.size, "GPU queue write outside its buffer or not in whole words");
  // Builds word w from the source, with zeros past its end, and then lays the patch over it. Since
  // it applies both, a word that holds the tail and the patch comes out right in a single write.
  auto word_at = [&](std::size_t w) {
    std::uint8_t word[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 && w * 4 + k < bytes.size(); ++k) word[k] = bytes[w * 4 + k];
    if (patch) {
      for (std::size_t k = 0; k < 2; ++k) {
        // The two patch bytes are stored low byte first and may fall into different words: offset
        // 7 touches byte 7 in word 1 and byte 8 in word 2.
        const std::uint64_t at = patch->offset + k;
        if (at / 4 == w) word[at % 4] = static_cast<std::uint8_t>(patch->value >> (8 * k));
      }
    }
    return std::to_array(word);
  };
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    // This write has to be queued before the single words below. Queue writes take effect in
    // order, so the patched words replace the unpatched ones written here.
    if (aligned != 0) p.queue_write_buffer(ctx.gpu.queue, buffer.get(), 0, bytes.data(), aligned);
    std::vector<std::size_t> side;
    if (bytes.size() > aligned) side.push_back(aligned / 4);
    if (patch) {
      for (std::uint64_t w = patch->offset / 4; w <= (patch->offset + 1) / 4; ++w) {
        // Only the last listed word is compared. With 10 bytes and a patch at offset 7 the list
        // becomes 2, 1, 2; the repeated word is written twice with the same content, which does no
        // harm.
        if (side.empty() || side.back() != w) side.push_back(static_cast<std::size_t>(w));
      }
    }
    for (std::size_t w : side) {
      const auto word = word_at(w);
      p.queue_write_buffer(ctx.gpu.queue, buffer.get(), std::uint64_t{w} * 4, word.data(), 4);
    }
  });
}

CoreResult<void> write_words(GpuContext& ctx, const GpuBuffer& buffer, std::span<const std::uint32_t> words) {
  // The length of a span of 32-bit words is a multiple of 4, so the whole-word rule of
  // `queue_write` holds without padding.
  queue_write(ctx, buffer, 0,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()));
  return {};
}

// Just these two spellings swap; any other mode string, an unknown one included, leaves the
// samples as they are. Uploads and readbacks both ask here, so a swap made on the way in is undone
// on the way out.
bool swaps_bytes(std::string_view mode) { return mode == "I;16B" || mode == "I;16N"; }

// Gives each 16-bit sample a word of its own with the upper half zero. Sizes are checked before
// the host copy is allocated, so an oversized image fails without that cost.
CoreResult<void> upload_widened(GpuWorkingBuffers& set, GpuContext& ctx, const raster::L16Buffer& image, bool swap) {
  auto dims = raster::CheckedDims::create(image.width(), image.height(), 2);
  if (!dims) return std::unexpected(std::move(dims.error()));
  if (set.capacity < dims->pixels) return std::unexpected(buffer_capacity_error(set.capacity, dims->pixels));
  std::vector<std::uint32_t> words;
  try {
    words.resize(static_cast<std::size_t>(dims->pixels));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
  const std::uint16_t* samples = image.data();
  auto filled = for_pixels(words.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint16_t s = samples[i];
      // The shifts work on a promoted int, so the cast has to cut the excess off: 0x1234 gives
      // 0x123412 and then 0x3412.
      words[i] = swap ? static_cast<std::uint16_t>((s >> 8) | (s << 8)) : s;
    }
  });
  if (!filled) return filled;
  return write_words(ctx, set.buf_a, words);
}

// Maps [0, bytes) of `buffer` for reading, lets `use` read the view, and
// unmaps whatever `use` answers.
template <class Use>
auto with_mapped(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t bytes, Use&& use)
    -> decltype(use(static_cast<const std::uint8_t*>(nullptr))) {
  // A failed mapping returns before the guard below exists, so no unmap follows it.
  if (auto mapped = map_buffer_for_read(ctx, bytes, buffer, wgpu::map_mode::Read, "GPU readback"); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  // The range is widened to whole words but not beyond the buffer: 10 bytes ask for 12. `use` may
  // still read only the bytes it was promised.
  const std::uint8_t* view = mapped_range(ctx, buffer, 0, std::min((bytes + 3) & ~std::uint64_t{3}, buffer.size));
  // The guard is built before the null check, so the buffer is unmapped on a missing view, on an
  // error from `use` and on an allocation failure alike. The view is invalid after that, so `use`
  // has to copy out what it returns.
  struct Unmap {
    GpuContext& ctx;
    const GpuBuffer& buffer;
    ~Unmap() { unmap_buffer(ctx, buffer); }
  } unmap{ctx, buffer};
  if (view == nullptr) return std::unexpected(CoreError::InternalError("GPU readback has no mapped range"));
  // Lets the callbacks allocate their images without handling bad_alloc themselves.
  try {
    return use(view);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreError readback_length_error(std::uint64_t mapped, std::uint64_t expected) {
  return CoreError::ValueError("GPU readback byte length " + std::to_string(mapped) + " does not match image size " +
                               std::to_string(expected));
}

// The length a mapping of `expected` bytes of `buffer` gives.
std::uint64_t mapped_length(const GpuBuffer& buffer, std::uint64_t expected) { return std::min(buffer.size, expected); }

// The sizes of a readback of width x height transport words (one word a
// pixel) from `buffer`, which must hold all of them.
CoreResult<raster::CheckedDims> transport_word_dims(const GpuBuffer& buffer, std::uint32_t width,
                                                    std::uint32_t height) {
  auto dims = raster::CheckedDims::create(width, height, 4);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // A longer buffer is fine, as pooled ones often are; only a shorter one fails. The error names
  // the bytes the buffer can give and the bytes the image needs.
  if (mapped_length(buffer, dims->bytes) != dims->bytes) {
    return std::unexpected(readback_length_error(mapped_length(buffer, dims->bytes), dims->bytes));
  }
  return dims;
}

template <class Buffer>
DynamicImage to_dynamic(Buffer&& b) {
  return DynamicImage(std::forward<Buffer>(b));
}

CoreResult<raster::Rgba8Buffer> as_rgba(DynamicImage output) {
  // An image that is already RGBA is moved out without copying its pixels; any other kind is
  // converted into a new one.
  if (auto* rgba = output.get_if<raster::Rgba8Buffer>()) return std::move(*rgba);
  try {
    return output.to_rgba8();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// LA from bytes 0 and 3 of each RGBA pixel.
CoreResult<DynamicImage> la_of_rgba(const raster::Rgba8Buffer& rgba, const char* shape_error) {
  const std::uint64_t pixels = rgba.pixel_count();
  // Checked before the loop because it reads through a raw pointer up to byte 4 * pixels - 1. The
  // caller supplies the message, so the error tells which conversion failed.
  if (rgba.sample_count() < 4 * pixels) return std::unexpected(CoreError::InternalError(shape_error));
  raster::La8Buffer la = raster::La8Buffer::uninit(rgba.width(), rgba.height());
  const std::uint8_t* in = rgba.data();
  std::uint8_t* out = la.data();
  auto done = for_pixels(static_cast<std::size_t>(pixels), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Byte 0 is taken as the luma unchanged, with no weighting of the three colours, so the
      // result is right for pixels whose colour bytes are equal.
      out[2 * i] = in[4 * i];
      out[2 * i + 1] = in[4 * i + 3];
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return to_dynamic(std::move(la));
}

}  // namespace

// ---------------------------------------------------------------------------
// Uploads

CoreResult<void> upload_native_channel_bytes(GpuWorkingBuffers& set, GpuContext& ctx, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t channels,
                                             std::span<const std::uint8_t> bytes, std::optional<BytePatch> patch) {
  auto dims = raster::CheckedDims::create(width, height, channels);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // The length must match exactly; after this, `bytes.size()` stands for the checked size in the
  // tests that follow.
  if (bytes.size() != dims->bytes) {
    return std::unexpected(CoreError::ValueError("GPU native channel input does not match its checked dimensions"));
  }
  // The offset is compared first so that the subtraction cannot wrap. With 10 bytes, offset 8 is
  // the last one accepted, and offset 9 fails because only one byte is left.
  if (patch && (channels != 2 || patch->offset > bytes.size() || bytes.size() - patch->offset < 2)) {
    return std::unexpected(CoreError::ValueError("GPU native LA patch does not match its checked dimensions"));
  }
  // Capacity counts words, while the channels are packed tightly: 100 two-channel pixels are 200
  // bytes and need a capacity of only 50.
  if (set.capacity < words_for(bytes.size())) {
    return std::unexpected(CoreError::ValueError("GPU native channel input exceeds its checked buffer"));
  }
  // Without this test an empty input would report success and leave the buffer's old contents in
  // place.
  if (bytes.empty()) return std::unexpected(CoreError::ValueError("GPU channel input is empty"));
  write_padded(ctx, set.buf_a, bytes, patch);
  return {};
}

// Picks the cheapest route by image kind: RGBA bytes are already in transport order and are
// written directly, RGB is expanded on the host with alpha 255, and any other kind is converted to
// RGBA first.
CoreResult<void> upload_rgb_source(GpuWorkingBuffers& set, GpuContext& ctx, const DynamicImage& image) {
  if (const auto* rgba = image.get_if<raster::Rgba8Buffer>()) {
    return upload_packed_rgb_words(set, ctx, rgba->as_bytes(), rgba->width(), rgba->height());
  }
  if (const auto* rgb = image.get_if<raster::Rgb8Buffer>()) {
    auto dims = raster::CheckedDims::create(rgb->width(), rgb->height(), 3);
    if (!dims) return std::unexpected(std::move(dims.error()));
    if (set.capacity < dims->pixels) return std::unexpected(buffer_capacity_error(set.capacity, dims->pixels));
    raster::Samples<std::uint8_t> view;
    try {
      // The storage starts uninitialised, so the expansion below has to fill every byte of it
      // before the upload.
      view = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(4 * dims->pixels));
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::InternalError("GPU RGB staging allocation failed"));
    }
    const std::span<const std::uint8_t> src = rgb->as_bytes();
    if (src.size() % 3 != 0) return std::unexpected(CoreError::InternalError("GPU RGB source has a partial pixel"));
    // The allocation was sized from the dimensions, but the loop runs over the source length.
    // Requiring both to agree keeps the writes inside the allocation and leaves no byte of it
    // unset.
    if (view.size() != 4 * (src.size() / 3)) {
      return std::unexpected(CoreError::InternalError("GPU RGB staging length " + std::to_string(view.size()) +
                                                      " does not match expected " +
                                                      std::to_string(4 * (src.size() / 3))));
    }
    std::uint8_t* out = view.data();
    auto expanded = for_pixels(src.size() / 3, [&](std::size_t begin, std::size_t end) {
      rgb_bytes_to_words(src.data(), out, begin, end);
    });
    if (!expanded) return expanded;
    // Four bytes a pixel make whole words, as `queue_write` requires. The expansion has finished
    // on all tasks by now.
    queue_write(ctx, set.buf_a, 0, view);
    return {};
  }
  raster::Rgba8Buffer converted;
  try {
    converted = image.to_rgba8();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
  return upload_packed_rgb_words(set, ctx, converted.as_bytes(), converted.width(), converted.height());
}

// Stores four pixels in a word, one byte each, instead of one word a pixel.
CoreResult<void> upload_packed_luma(GpuWorkingBuffers& set, GpuContext& ctx, const raster::L8Buffer& image) {
  auto dims = raster::CheckedDims::create(image.width(), image.height(), 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // The transfer length includes the padding, so 10 pixels count as 12 bytes.
  const std::uint64_t transfer = 4 * words_for(dims->pixels);
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  // The capacity is widened to 64 bits before it is multiplied, because four times a large 32-bit
  // capacity would wrap.
  if (4 * std::uint64_t{set.capacity} < transfer || bytes.size() != dims->pixels) {
    return std::unexpected(CoreError::ValueError("GPU packed-luma input does not fit its checked buffer"));
  }
  write_padded(ctx, set.buf_a, bytes, std::nullopt);
  return {};
}

// Uploads the samples in their stored byte order; the variant below differs only in letting the
// mode string ask for a swap.
CoreResult<void> upload_luma16_words(GpuWorkingBuffers& set, GpuContext& ctx, const raster::L16Buffer& image) {
  return upload_widened(set, ctx, image, false);
}

CoreResult<void> upload_i16_as_words(GpuWorkingBuffers& set, GpuContext& ctx, const raster::L16Buffer& image,
                                     std::string_view mode) {
  return upload_widened(set, ctx, image, swaps_bytes(mode));
}

// ---------------------------------------------------------------------------
// Readbacks

CoreResult<DynamicImage> readback_native_image(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                               std::uint8_t channels, const GpuBuffer& buffer) {
  auto dims = raster::CheckedDims::create(width, height, channels);
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::uint64_t words = words_for(dims->bytes);
  // Below 2^62 words the products `words * 4` that follow fit in 64 bits.
  if (words >= (std::uint64_t{1} << 62)) return std::unexpected(gpu_err_native_image_readback_overflow());
  if (mapped_length(buffer, words * 4) != words * 4) {
    return std::unexpected(CoreError::InternalError("GPU native image readback has an unexpected byte length"));
  }
  // Whole words are mapped but only the image's own bytes are copied. A 3 x 3 RGB image has 27
  // bytes in 7 words, and the 28th byte is dropped.
  return with_mapped(ctx, buffer, words * 4, [&](const std::uint8_t* view) -> CoreResult<DynamicImage> {
    raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(dims->bytes));
    raster::detail::copy_storage(bytes.data(), view, bytes.size());
    record_host_buffer(dims->bytes);
    return raster::raw_bytes_to_image(width, height, std::move(bytes), channels, false);
  });
}

CoreResult<DynamicImage> readback_packed_luma(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                              const GpuBuffer& buffer) {
  // The same rounding as in `upload_packed_luma`, so both directions agree on the transfer length.
  auto transfer = packed_luma_byte_len(width, height);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  const std::uint64_t mapped = mapped_length(buffer, *transfer);
  if (mapped != *transfer) {
    return std::unexpected(CoreError::ValueError("GPU packed-luma readback byte length " + std::to_string(mapped) +
                                                 " does not match expected size " + std::to_string(*transfer)));
  }
  return with_mapped(ctx, buffer, *transfer, [&](const std::uint8_t* view) -> CoreResult<DynamicImage> {
    raster::L8Buffer out = raster::L8Buffer::uninit(width, height);
    // Copies one byte a pixel and leaves the padding behind: of a 5 x 1 image 8 bytes are mapped
    // and 5 copied.
    raster::detail::copy_storage(out.data(), view, out.sample_count());
    return to_dynamic(std::move(out));
  });
}

CoreResult<DynamicImage> readback_words_to_la(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                              const GpuBuffer& buffer) {
  auto dims = transport_word_dims(buffer, width, height);
  if (!dims) return std::unexpected(std::move(dims.error()));
  return with_mapped(ctx, buffer, dims->bytes, [&](const std::uint8_t* view) -> CoreResult<DynamicImage> {
    raster::La8Buffer out = raster::La8Buffer::uninit(width, height);
    // The output is uninitialised and the loop writes exactly two samples a pixel, so the counts
    // have to be equal.
    if (out.sample_count() != 2 * dims->pixels) return std::unexpected(CoreError::InternalError("GPU LA readback shape mismatch"));
    std::uint8_t* o = out.data();
    auto done = for_pixels(static_cast<std::size_t>(dims->pixels), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        // Luma comes from byte 0 and alpha from byte 3; bytes 1 and 2 are ignored. The word
        // 0x80404040 becomes luma 0x40 with alpha 0x80.
        o[2 * i] = view[4 * i];
        o[2 * i + 1] = view[4 * i + 3];
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    record_host_buffer(2 * dims->pixels);
    return to_dynamic(std::move(out));
  });
}

namespace {

// The first three bytes of every word into an ImageRgb8, on the pool for
// large images; `count` records the host buffer it makes.
CoreResult<DynamicImage> rgb_of_words(const std::uint8_t* view, std::uint32_t width, std::uint32_t height,
                                      std::uint64_t pixels, bool count) {
  raster::Rgb8Buffer out = raster::Rgb8Buffer::uninit(width, height);
  // The check precedes the loop, which writes through a raw pointer and has no bounds check of its
  // own.
  if (out.sample_count() < 3 * pixels) return std::unexpected(CoreError::InternalError("GPU RGB readback shape mismatch"));
  std::uint8_t* o = out.data();
  auto done = for_pixels(static_cast<std::size_t>(pixels),
                         [&](std::size_t begin, std::size_t end) { words_to_rgb_bytes(view, o, begin, end); });
  if (!done) return std::unexpected(std::move(done.error()));
  // Recorded only once the pixels have been converted, so a failed readback does not count.
  if (count) record_host_buffer(3 * pixels);
  return to_dynamic(std::move(out));
}

}  // namespace

CoreResult<DynamicImage> readback_words_to_rgb(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                               const GpuBuffer& buffer, bool drop_alpha) {
  auto dims = transport_word_dims(buffer, width, height);
  if (!dims) return std::unexpected(std::move(dims.error()));
  return with_mapped(ctx, buffer, dims->bytes, [&](const std::uint8_t* view) -> CoreResult<DynamicImage> {
    // With alpha kept, the words already have the byte order of an RGBA image and one copy is
    // enough. This branch records no host buffer; the RGB branch does.
    if (!drop_alpha) {
      raster::Rgba8Buffer out = raster::Rgba8Buffer::uninit(width, height);
      if (out.sample_count() < 4 * dims->pixels) return std::unexpected(CoreError::ValueError("bad readback buffer"));
      raster::detail::copy_storage(out.data(), view, out.sample_count());
      return to_dynamic(std::move(out));
    }
    return rgb_of_words(view, width, height, dims->pixels, true);
  });
}

CoreResult<DynamicImage> readback_words_into_rgb_storage(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                         const GpuBuffer& buffer) {
  auto dims = transport_word_dims(buffer, width, height);
  if (!dims) return std::unexpected(std::move(dims.error()));
  return with_mapped(ctx, buffer, dims->bytes, [&](const std::uint8_t* view) {
    // Produces the same pixels as `readback_words_to_rgb` with `drop_alpha` set, but passes false
    // so that no host buffer is recorded.
    return rgb_of_words(view, width, height, dims->pixels, false);
  });
}

namespace {

// The counterpart of `upload_widened`: takes the low 16 bits of each word as the sample and
// ignores the upper two bytes.
CoreResult<DynamicImage> readback_widened(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                          const GpuBuffer& buffer, bool swap) {
  auto dims = transport_word_dims(buffer, width, height);
  if (!dims) return std::unexpected(std::move(dims.error()));
  return with_mapped(ctx, buffer, dims->bytes, [&](const std::uint8_t* view) -> CoreResult<DynamicImage> {
    raster::L16Buffer out = raster::L16Buffer::uninit(width, height);
    if (out.sample_count() < dims->pixels) return std::unexpected(gpu_err_bad_typed_readback_buffer());
    std::uint16_t* o = out.data();
    auto done = for_pixels(static_cast<std::size_t>(dims->pixels), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        // The bytes 0x12 and 0x34 form 0x3412, and the swap turns that into 0x1234, the sample
        // that a swapping upload started from.
        const std::uint16_t s = static_cast<std::uint16_t>(view[4 * i] | (view[4 * i + 1] << 8));
        o[i] = swap ? static_cast<std::uint16_t>((s >> 8) | (s << 8)) : s;
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return to_dynamic(std::move(out));
  });
}

}  // namespace

CoreResult<DynamicImage> readback_luma16_words(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                               const GpuBuffer& buffer) {
  return readback_widened(ctx, width, height, buffer, false);
}

CoreResult<DynamicImage> readback_i16_words(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                            const GpuBuffer& buffer, std::string_view mode) {
  // The mode must be the one given at upload, or the samples come back with their bytes exchanged.
  return readback_widened(ctx, width, height, buffer, swaps_bytes(mode));
}

// Removes the row padding from a packed image. It works on plain bytes and needs no GPU, so the
// layout is checked here against the image size, before any row is copied.
CoreResult<DynamicImage> packed_cover_from_bytes(std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> mapped,
                                                 const PackedCoverLayout& layout) {
  if (mapped.size() != layout.total_bytes) {
    return std::unexpected(CoreError::InternalError("GPU Cover packed readback length mismatch"));
  }
  auto dims = raster::CheckedDims::create(width, height, layout.channels);
  if (!dims) return std::unexpected(std::move(dims.error()));
  std::uint64_t words = 0;
  // The limit keeps `4 * words` within 64 bits in the comparison below.
  if (__builtin_mul_overflow(std::uint64_t{height}, layout.words_per_row, &words) || words >= (std::uint64_t{1} << 62)) {
    return std::unexpected(gpu_err_cover_output_too_large());
  }
  // Only the payload of a row is image data. At width 5 with 3 channels it is 15 bytes in a row of
  // 4 words, so the stride is 16 and one byte a row is skipped.
  const std::uint64_t payload = std::uint64_t{width} * layout.channels;
  // The layout's totals must follow from its own row length and the image height, and a row must
  // be long enough for its pixels; otherwise the copies would read from the wrong places.
  if (layout.total_words != words || layout.total_bytes != 4 * words || 4 * layout.words_per_row < payload) {
    return std::unexpected(CoreError::InternalError("GPU packed Cover readback does not match its row layout"));
  }
  const std::uint64_t stride = 4 * layout.words_per_row;
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(dims->bytes));
  for (std::uint64_t row = 0; row < height; ++row) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (__builtin_mul_overflow(row, stride, &start) || __builtin_add_overflow(start, payload, &end)) {
      return std::unexpected(gpu_err_cover_output_offset_overflow());
    }
    if (end > mapped.size()) return std::unexpected(CoreError::InternalError("GPU packed Cover readback ended mid-row"));
    // Source rows start a stride apart and destination rows a payload apart. In the example above,
    // row 2 is read from byte 32 and written to byte 30.
    std::memcpy(out.data() + row * payload, mapped.data() + start, static_cast<std::size_t>(payload));
  }
  record_host_buffer(dims->bytes);
  return raster::raw_bytes_to_image(width, height, std::move(out), layout.channels, false);
}

CoreResult<DynamicImage> readback_packed_cover(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                               const GpuBuffer& buffer, const PackedCoverLayout& layout) {
  // A larger buffer is accepted, since only the layout's bytes are mapped. A length of zero is
  // refused before any mapping is tried.
  if (buffer.size < layout.total_bytes || layout.total_bytes == 0) {
    return std::unexpected(CoreError::InternalError("GPU Cover packed readback length mismatch"));
  }
  return with_mapped(ctx, buffer, layout.total_bytes, [&](const std::uint8_t* view) {
    // The span is cut to `total_bytes`, so the length test inside passes and the remaining checks
    // compare the layout with the image size.
    return packed_cover_from_bytes(width, height,
                                   std::span<const std::uint8_t>(view, static_cast<std::size_t>(layout.total_bytes)),
                                   layout);
  });
}

// ---------------------------------------------------------------------------
// Output conversion

CoreResult<DynamicImage> gpu_output_to_image(DynamicImage output, std::uint32_t color_type) {
  // Rejecting larger values first means that the default branch below is reached by 3 alone.
  if (color_type > 3) return std::unexpected(CoreError::InternalError("unsupported GPU output color type"));
  // Every colour type starts from RGBA, so the branches need to know just one pixel layout.
  auto rgba = as_rgba(std::move(output));
  if (!rgba) return std::unexpected(std::move(rgba.error()));
  const std::uint64_t pixels = rgba->pixel_count();
  try {
    switch (color_type) {
      case 0: {
        if (rgba->sample_count() < 4 * pixels) return std::unexpected(CoreError::InternalError("GPU L output shape mismatch"));
        raster::L8Buffer l = raster::L8Buffer::uninit(rgba->width(), rgba->height());
        const std::uint8_t* in = rgba->data();
        std::uint8_t* out = l.data();
        auto done = for_pixels(static_cast<std::size_t>(pixels), [&](std::size_t begin, std::size_t end) {
          // The grey value is byte 0 of each pixel; the other three bytes are dropped without
          // weighting.
          for (std::size_t i = begin; i < end; ++i) out[i] = in[4 * i];
        });
        if (!done) return std::unexpected(std::move(done.error()));
        return to_dynamic(std::move(l));
      }
      case 1: return la_of_rgba(*rgba, "GPU LA output shape mismatch");
      case 2: return to_dynamic(DynamicImage(std::move(*rgba)).to_rgb8());
      default: return to_dynamic(std::move(*rgba));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<DynamicImage> putalpha_source_bytes(DynamicImage output, std::uint32_t mode_code) {
  // These four codes ask for a luma and alpha image; every other code, an unknown one included,
  // falls through to RGBA.
  const bool luma_alpha = mode_code == 0 || mode_code == 1 || mode_code == 4 || mode_code == 5;
  if (luma_alpha) {
    // An image that is already LA is returned untouched, which saves a conversion to RGBA and
    // back.
    if (output.holds<raster::La8Buffer>()) return output;
    auto rgba = as_rgba(std::move(output));
    if (!rgba) return std::unexpected(std::move(rgba.error()));
    return la_of_rgba(*rgba, "GPU putalpha buffer shape mismatch");
  }
  auto rgba = as_rgba(std::move(output));
  if (!rgba) return std::unexpected(std::move(rgba.error()));
  return to_dynamic(std::move(*rgba));
}

// ---------------------------------------------------------------------------
// Sizes and errors

CoreResult<std::uint64_t> packed_luma_byte_len(std::uint32_t width, std::uint32_t height) {
  auto dims = raster::CheckedDims::create(width, height, 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // The result is in whole words: 10 pixels take 3 words, so 12 bytes.
  return 4 * words_for(dims->pixels);
}

CoreResult<std::uint64_t> packed_la_byte_len(std::uint32_t width, std::uint32_t height) {
  auto dims = raster::CheckedDims::create(width, height, 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  std::uint64_t bytes = 0;
  // Two LA pixels share a word, and an odd last pixel gets one to itself: 5 pixels take 3 words,
  // so 12 bytes.
  if (__builtin_mul_overflow((dims->pixels + 1) / 2, std::uint64_t{4}, &bytes)) {
    return std::unexpected(gpu_err_native_channel_transfer_too_large());
  }
  return bytes;
}

// Each function from here on builds one fixed error. All are ValueErrors except the transpose one,
// which is an InternalError.
CoreError gpu_err_native_image_readback_overflow() {
  return CoreError::ValueError("GPU native image readback size overflow");
}
CoreError gpu_err_native_channel_transfer_too_large() {
  return CoreError::ValueError("GPU native channel transfer is too large");
}
CoreError gpu_err_bad_typed_readback_buffer() { return CoreError::ValueError("bad typed readback buffer"); }
CoreError gpu_err_cover_output_too_large() { return CoreError::ValueError("GPU Cover output is too large"); }
CoreError gpu_err_cover_output_offset_overflow() { return CoreError::ValueError("GPU Cover output offset overflow"); }
CoreError gpu_err_transpose_missing_method() {
  return CoreError::InternalError("GPU transpose is missing its method parameter");
}

}  // namespace mavrel::compute::pool_gpu
