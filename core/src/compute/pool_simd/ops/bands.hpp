#pragma once
// SIMD executors of the band operations and the pixel writes: ExtractBand,
// Merge, PutData, PutAlpha and PutAlphaData, with the band-write layout and
// the shape tests that Paste and CompositeModule share with them.
//
// Each executor checks its record's kind, tests the layout, sizes and
// lengths its kernels read, and either refuses (NotImplementedError "SIMD
// <name> is unsupported for the validated image layout/parameters", the
// compute core then runs the CPU back end) or returns the CPU executor's
// bytes with the telemetry of its vector form: the path label and the block
// and tail counts, each by its formula.
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/op.hpp"
#include "compute/pool_simd/ops/frame.hpp"
#include "ops/operand_plan.hpp"

namespace mavrel::compute::pool_simd {

using ops::ModeDescriptor;

// What the support tests read of a raster: storage, size, sample count and
// byte length (the SIMD support test has these without the samples).
struct RasterShape {
  DynamicTag tag = DynamicTag::ImageLuma8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t samples = 0;
  std::uint64_t bytes = 0;
};
RasterShape shape_of(const DynamicImage& image);

// The band-write layout of a storage and mode: ImageLuma8 "L" (also without
// a mode), "1", "P"; ImageLumaA8 "LA" (no mode), "PA"; ImageRgb8 "RGB" (no
// mode), "HSV", "YCbCr"; ImageRgba8 "RGBA" (no mode), "CMYK", "RGBa",
// "RGBX", "I", "F"; none for every other pairing (16-bit and float storages
// among them).
std::optional<ModeDescriptor> band_write_layout(DynamicTag tag, ModeName mode);

// Whether the raster's storage holds exactly width × height pixels of the
// layout: a four-letter layout name ("I;16", "RGBA", "CMYK", "RGBa",
// "RGBX") requires its storage (ImageLuma16 for "I;16", ImageRgba8 for the
// others), any other name a band-write layout of the storage; width × height
// × bytes, in 32 bits without overflow, equals the byte length.
bool simd_supports_put_pixel_data(const RasterShape& image, const ModeDescriptor& layout);

// The layout PutData writes: the band-write layout of the storage and mode,
// or of the storage and the record's mode code when the mode is not one;
// none unless its bytes per pixel are the code's.
std::optional<ModeDescriptor> simd_supports_put_data(DynamicTag tag, image::PixelMode code, ModeName mode);

// How PutAlpha and PutAlphaData convert a pixel: the bytes per pixel of the
// image and of the result, the pixels of one 16-byte result block, and
// whether "CMYK" colours become RGB.
struct PutAlphaPlan {
  std::uint64_t source_channels = 0;
  std::uint64_t output_channels = 0;
  std::uint64_t block_pixels = 0;
  bool cmyk = false;
};

// The plan of a mode code on a storage and mode: "L" (no mode or "L") on
// ImageLuma8, "LA" (no mode or "LA") on ImageLumaA8, "RGB" (no mode or
// "RGB") on ImageRgb8, "RGBA" (no mode, "RGBA" or "RGBX") and "CMYK" (no
// mode or "CMYK") on ImageRgba8, "P" ("P" or "PA") on ImageLuma8 and "PA"
// ("PA") on ImageLumaA8; none for every other code or pairing.
std::optional<PutAlphaPlan> simd_supports_put_alpha(DynamicTag tag, image::PixelMode code, ModeName mode);

// The same for PutAlphaData, whose alpha band must be ImageLuma8 of the
// image's size.
std::optional<PutAlphaPlan> simd_supports_put_alpha_data(const RasterShape& image, const DynamicImage& band,
                                                         image::PixelMode code, ModeName mode);

// Merge's band count and pixel count: a result named "L", "LA", "RGB",
// "RGBA" or "CMYK" whose target mode takes as many bands as the record
// holds, an ImageLuma8 image of width × height samples, grey bands (the
// first may be "P" when the image is) all of the image's size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> simd_supports_merge(const RasterShape& image,
                                                                           const ImageOp::Merge& op, ModeName mode);

// ExtractBand: a channel of a Colour-set layout, width × height × channels
// equal to the byte length (else InternalError "ExtractBand source buffer
// shape mismatch"). Counted as floor(p / 16) blocks and p mod 16 tail pixels
// of the p pixels of a two- to four-channel image, path "vector-gather" (or
// "scalar-gather" without a whole block; "scalar-control" without pixels);
// a one-channel image is a copy and counts nothing.
ExecutorResult simd_extract_band(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Merge: path "native-copy", floor(p / S) blocks of S pixels (16, 8, 4, 4
// for 1 to 4 bands) and the bytes of the pixels after them as tail. A band
// whose pixels are not ImageLuma8 of the image's size is refused.
ExecutorResult simd_merge(const DynamicImage& image, const ImageOp& op, ModeName mode);

// PutData: path "native-copy"; data that covers the image counts nothing,
// shorter data counts the copy of the image and the copy of the data
// (ceil(n / 16) blocks, n mod 16 tail bytes each).
ExecutorResult simd_put_data(const DynamicImage& image, const ImageOp& op, ModeName mode);

// PutAlpha: the grey-alpha form counts nothing; "RGBA" counts ceil(p / 4)
// blocks; "RGB" p / 4 blocks and p mod 4 tail pixels (from 262,144 pixels on
// per row: h × floor(w / 4) and h × (w mod 4)); every other plan p /
// block_pixels blocks and p mod block_pixels tail pixels. An image without
// pixels is refused.
ExecutorResult simd_put_alpha(const DynamicImage& image, const ImageOp& op, ModeName mode);

// PutAlphaData: the "RGBA" form counts nothing; "RGB" from 262,144 pixels on
// counts per row as PutAlpha (an alpha band whose length is not the image's
// pixel count is refused); every other plan as PutAlpha's general form.
ExecutorResult simd_put_alpha_data(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
