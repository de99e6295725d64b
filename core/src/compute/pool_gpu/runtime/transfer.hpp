#pragma once
// Uploads into and readbacks out of a working set's primary buffers, and the
// conversion of what the GPU produced back into images.
//
// The GPU sees every image as an array of 32-bit little-endian words: the
// byte k of a packed stream lives in word k / 4 at bits 8 * (k mod 4). A
// stream is padded with zero bytes to a multiple of 4 (its transfer size).
//
//   layout              stored bytes/pixel  pixels/word  bytes in the stream
//   packed L            1                   4            L0 L1 L2 L3
//   packed LA (PA)      2                   2            L0 A0 L1 A1
//   packed RGB (HSV)    3                   4 in 3 words R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3
//   packed RGBA         4                   1            R G B A
//   generic transport   one word per pixel  1            R (or L), G, B, A
//   widened 16-bit      one word per sample 1            low 16 bits the sample
//
// The packed layouts are the stored bytes of ImageLuma8, ImageLumaA8,
// ImageRgb8 and ImageRgba8 unchanged, written straight from the image (only
// a padded last word and a patched word are made on the side); the generic
// transport is what the public shaders read and write. Uploads write at
// offset 0 of buffer A; readbacks map the given buffer from offset 0 with
// the label "GPU readback" and always unmap it again. Readbacks that build
// 8-bit images count one host buffer of the bytes they produce in the
// thread's pipeline telemetry (the 16-bit, packed-luma and kept-RGBA forms
// do not).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/pool_gpu/runtime/context.hpp"
#include "raster/buffer.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// A 16-bit value written over the two bytes at `offset` (low byte first).
struct BytePatch {
  std::uint64_t offset = 0;
  std::uint16_t value = 0;
};

// ---------------------------------------------------------------------------
// Uploads (into set.buf_a at offset 0; the set's capacity counts words).

// The stored bytes of a width x height image of `channels` 8-bit channels,
// padded to whole words, with an optional patch. Errors in order: the
// CheckedDims DimensionErrors; ValueError "GPU native channel input does not
// match its checked dimensions"; ValueError "GPU native LA patch does not
// match its checked dimensions" (a patch needs 2 channels and must lie
// inside); ValueError "GPU native channel input exceeds its checked buffer";
// ValueError "GPU channel input is empty".
CoreResult<void> upload_native_channel_bytes(GpuWorkingBuffers& set, GpuContext& ctx, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t channels,
                                             std::span<const std::uint8_t> bytes, std::optional<BytePatch> patch);

// One generic-transport word per pixel: an ImageRgba8 as it is
// (upload_packed_rgb_words), an ImageRgb8 with alpha 255, any other image
// converted to RGBA first. Errors: CheckedDims; "GPU buffer capacity <c> <
// image size <n>"; InternalError "GPU RGB staging allocation failed", "GPU
// RGB source has a partial pixel", "GPU RGB staging length <v> does not
// match expected <e>".
CoreResult<void> upload_rgb_source(GpuWorkingBuffers& set, GpuContext& ctx, const raster::DynamicImage& image);

// Packed L. Errors: CheckedDims; ValueError "GPU packed-luma input does not
// fit its checked buffer".
CoreResult<void> upload_packed_luma(GpuWorkingBuffers& set, GpuContext& ctx, const raster::L8Buffer& image);

// Widened 16-bit words; upload_i16_as_words swaps each sample's bytes first
// when the mode is "I;16B" or "I;16N". Errors: CheckedDims; "GPU buffer
// capacity <c> < image size <n>".
CoreResult<void> upload_luma16_words(GpuWorkingBuffers& set, GpuContext& ctx, const raster::L16Buffer& image);
CoreResult<void> upload_i16_as_words(GpuWorkingBuffers& set, GpuContext& ctx, const raster::L16Buffer& image,
                                     std::string_view mode);

// ---------------------------------------------------------------------------
// Readbacks (of `buffer`, from offset 0).

// width x height x channels bytes (1 to 4 channels) as an 8-bit image.
// Errors: CheckedDims; ValueError "GPU native image readback size
// overflow"; InternalError "GPU native image readback has an unexpected byte
// length" (a buffer shorter than the words).
CoreResult<raster::DynamicImage> readback_native_image(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                       std::uint8_t channels, const GpuBuffer& buffer);

// Packed L into an ImageLuma8. Error: ValueError "GPU packed-luma readback
// byte length <mapped> does not match expected size <transfer>".
CoreResult<raster::DynamicImage> readback_packed_luma(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                      const GpuBuffer& buffer);

// Generic transport into LA (bytes 0 and 3 of each word), RGB (bytes 0 to 2,
// with `drop_alpha`) or RGBA (the words as they are). Errors: CheckedDims;
// ValueError "GPU readback byte length <mapped> does not match image size
// <expected>"; InternalError "GPU LA readback shape mismatch" / "GPU RGB
// readback shape mismatch"; ValueError "bad readback buffer".
CoreResult<raster::DynamicImage> readback_words_to_la(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                      const GpuBuffer& buffer);
CoreResult<raster::DynamicImage> readback_words_to_rgb(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                       const GpuBuffer& buffer, bool drop_alpha);

// The generic transport read back as RGBA words and converted to ImageRgb8
// storage (what a batch that keeps an RGB source's storage returns), in one
// pass on the pool: the bytes of readback_words_to_rgb with `drop_alpha`,
// counted like the kept-RGBA form (no host buffer recorded). Errors: those
// of readback_words_to_rgb.
CoreResult<raster::DynamicImage> readback_words_into_rgb_storage(GpuContext& ctx, std::uint32_t width,
                                                                 std::uint32_t height, const GpuBuffer& buffer);

// Widened words into an ImageLuma16 (the low 16 bits of each word);
// readback_i16_words swaps the bytes back for "I;16B" and "I;16N". Errors:
// CheckedDims; the "GPU readback byte length" ValueError; ValueError "bad
// typed readback buffer".
CoreResult<raster::DynamicImage> readback_luma16_words(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                       const GpuBuffer& buffer);
CoreResult<raster::DynamicImage> readback_i16_words(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                    const GpuBuffer& buffer, std::string_view mode);

// The row layout of a row-padded packed output (a packed Cover).
struct PackedCoverLayout {
  std::uint64_t total_bytes = 0;
  std::uint64_t words_per_row = 0;
  std::uint64_t total_words = 0;
  std::uint8_t channels = 0;
};

// The first width * channels bytes of every row. Errors: InternalError "GPU
// Cover packed readback length mismatch" (buffer shorter than the total);
// CheckedDims; ValueError "GPU Cover output is too large"; InternalError
// "GPU packed Cover readback does not match its row layout", "GPU packed
// Cover readback ended mid-row"; ValueError "GPU Cover output offset
// overflow".
CoreResult<raster::DynamicImage> readback_packed_cover(GpuContext& ctx, std::uint32_t width, std::uint32_t height,
                                                       const GpuBuffer& buffer, const PackedCoverLayout& layout);

// The same row copy over bytes already read back (the part of
// readback_packed_cover after the mapping).
CoreResult<raster::DynamicImage> packed_cover_from_bytes(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> mapped,
                                                         const PackedCoverLayout& layout);

// ---------------------------------------------------------------------------
// Output conversion.

// Output colour type codes: 0 L, 1 LA, 2 RGB, 3 RGBA.
CoreResult<raster::DynamicImage> gpu_output_to_image(raster::DynamicImage output, std::uint32_t color_type);

// The result of a batch whose output keeps an alpha band: ImageLumaA8 for
// the PutAlpha source mode codes 0, 1, 4 and 5, else ImageRgba8 (12: no
// PutAlpha in the batch). Error: InternalError "GPU putalpha buffer shape
// mismatch".
CoreResult<raster::DynamicImage> putalpha_source_bytes(raster::DynamicImage output, std::uint32_t mode_code);

// ---------------------------------------------------------------------------
// Sizes and the fixed errors of the transfers.

// width * height rounded up to a multiple of 4 (CheckedDims first).
CoreResult<std::uint64_t> packed_luma_byte_len(std::uint32_t width, std::uint32_t height);
// 4 * ceil(width * height / 2) (CheckedDims first).
CoreResult<std::uint64_t> packed_la_byte_len(std::uint32_t width, std::uint32_t height);

CoreError gpu_err_native_image_readback_overflow();   // "GPU native image readback size overflow"
CoreError gpu_err_native_channel_transfer_too_large();  // "GPU native channel transfer is too large"
CoreError gpu_err_bad_typed_readback_buffer();        // "bad typed readback buffer"
CoreError gpu_err_cover_output_too_large();           // "GPU Cover output is too large"
CoreError gpu_err_cover_output_offset_overflow();     // "GPU Cover output offset overflow"
CoreError gpu_err_transpose_missing_method();         // InternalError

}  // namespace mavrel::compute::pool_gpu
