#pragma once
// Batch arenas: the storage data a dispatch step reads besides its parameter
// block (second images, masks, 256-entry lookup tables, histogram areas,
// coefficient tables, Transform geometry), in the word formats the shaders
// read, the batch-wide sharing of that data between operations, the arena
// bytes one operation needs and a per-operation work estimate.
//
// Storage data is a sequence of 32-bit little-endian words. An arena is a
// word vector into which blocks are appended at aligned offsets
// (arena_append_aligned) and reported as (byte offset, byte size).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

using WordArena = std::vector<std::uint32_t>;

// A block inside an arena, in bytes.
struct ArenaRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const ArenaRange&, const ArenaRange&) = default;
};

// Appends `words` (at least one word: an empty run appends one zero word)
// at the next multiple of the alignment unit (ceil(alignment / 4) words, 1
// for an alignment of at most 4 bytes), padded with zero words to a multiple
// of the unit.
ArenaRange arena_append_aligned(WordArena& arena, std::span<const std::uint32_t> words, std::uint32_t alignment);

// Appends the x and y coefficient word blocks of a resize (one table each)
// to one arena; the ranges' offsets include `base_words` × 4.
struct CoefficientRanges {
  ArenaRange x;
  ArenaRange y;
};
CoreResult<CoefficientRanges> append_coefficient_word_pair(WordArena& arena, std::span<const std::uint32_t> x_words,
                                                           std::span<const std::uint32_t> y_words,
                                                           std::uint32_t alignment, std::uint64_t base_words);

// One word per pixel of an ImageRgba8 image (R | G << 8 | B << 16 | A << 24,
// row-major). Errors, in this order: the zero-size and pixel-limit
// DimensionErrors of the image model, ValueError "GPU buffer capacity {c} <
// image size {n}", InternalError "GPU RGBA auxiliary byte length does not
// match image dimensions".
CoreResult<std::vector<std::uint32_t>> pack_rgba_aux_words(const raster::DynamicImage& rgba8,
                                                           std::uint64_t capacity_words);

// The same appended to an arena; also ValueError "GPU RGBA auxiliary size is
// too large" when the arena would overflow.
CoreResult<ArenaRange> append_rgba_aux_words(WordArena& arena, const raster::DynamicImage& rgba8,
                                             std::uint64_t capacity_words, std::uint32_t alignment);

// Any layout, converted to 8-bit RGBA first unless it already is.
CoreResult<ArenaRange> append_aux_image_words(WordArena& arena, const raster::DynamicImage& image,
                                              std::uint64_t capacity_words, std::uint32_t alignment);

// One word per sample of an ImageLuma16 image, the sample zero-extended
// (same checks as pack_rgba_aux_words).
CoreResult<std::vector<std::uint32_t>> pack_luma16_words(const raster::DynamicImage& luma16,
                                                         std::uint64_t capacity_words);

// The 256 lookup words of an Eval (transport L, LA, RGB, RGBA or CMYK, the
// table's length matching), a Colorize (its colour ramp) or a RemapPalette
// (the inverse mapping, v × 0x01010101); none for every other operation, an
// Eval table of the wrong length or another transport.
std::optional<std::array<std::uint32_t, 256>> build_op_lut_words(const ImageOp& op, std::uint32_t transport_code);

// The built-in Lab grid as 71,874 words (per record first | second << 16,
// then the third zero-extended), built once per process.
const std::vector<std::uint32_t>& lab_lookup_words();

// Data shared by several operations of a batch, uploaded once.
struct GpuBatchArenas {
  WordArena second_images;
  WordArena masks;
  WordArena tables;
  std::unordered_map<const raster::DynamicImage*, ArenaRange> second_ranges;  // by the shared image's identity
  std::unordered_map<const raster::DynamicImage*, ArenaRange> mask_ranges;
  std::map<std::array<std::uint32_t, 256>, ArenaRange> table_ranges;  // by content
};

// Bytes per data word of a PutData by its data mode code: a packed luma input
// (code 0) carries four samples a word, every other form one pixel a word.
std::uint64_t put_data_group_bytes(std::uint32_t code, bool packed_input);

// Places every second image, mask and lookup table that two or more of the
// first `count` operations use (images and masks by identity, tables by
// content) once, while the three arenas stay within 64 MiB (a block that
// would not fit is left to its steps). PutData's data is never shared, nor a
// 16-bit Paste source on the 16-bit transport. `transport_code` is the code
// before the first operation. The first packing error is returned.
CoreResult<GpuBatchArenas> build_batch_arenas(std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                              std::size_t count, std::uint32_t transport_code,
                                              std::uint64_t capacity_words, std::uint32_t storage_alignment);

// Releases the arenas' storage.
void drop_batch_arenas(GpuBatchArenas& arenas);

// The bytes of every arena block one operation needs: its parameter block
// (rounded to the uniform alignment), PutData's data, its second image and
// mask, histogram area, coefficient tables, Transform geometry and lookup
// table (each rounded to the storage alignment). `double_resize_a` and
// `double_resize_b` are the driver's F-mode admissions that ask for the
// double-precision resize tables. Errors are the fixed texts of the parts
// (capacity, overflow, dimension and table errors).
CoreResult<std::uint64_t> op_arena_bytes(const ImageOp& op, const raster::DynamicImage* second,
                                         const raster::DynamicImage* mask, std::uint64_t capacity_words,
                                         std::uint32_t uniform_alignment, std::uint32_t storage_alignment,
                                         std::uint32_t width, std::uint32_t height, std::uint32_t transport_code,
                                         bool packed_input, ModeName mode, bool double_resize_a,
                                         bool double_resize_b);

struct WorkEstimate {
  bool known = false;
  std::uint64_t estimate = 0;
  friend bool operator==(const WorkEstimate&, const WorkEstimate&) = default;
};

// The work of one operation: output pixels times a per-kind factor
// (saturating at 2^64 − 1); unknown for a blur radius or Pad geometry the
// GPU does not take.
WorkEstimate op_work_estimate(const ImageOp& op, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                              std::uint32_t out_h, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
