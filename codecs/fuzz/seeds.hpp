#pragma once
// The functions the fuzzer's format rows name (targets.cpp), one file of
// them per format.
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/encode.hpp"
#include "fuzz.hpp"

namespace mavrel::codecs::fuzz {

// A width × height raster of `layout` whose samples vary smoothly with a
// little texture, as a photograph does (blocks with terms of every size).
DecodedImage seed_raster(PixelLayout layout, std::uint32_t width, std::uint32_t height);
// The raster written by the format's encoder through the codec front end.
Bytes encoded_seed(const DecodedImage& image, ImageFormat format, const EncodeOptions& options);

std::vector<Bytes> png_seeds();
void png_repair(Bytes& file);
bool png_mutate(Bytes& file, Rng& rng);

std::vector<Bytes> jpeg_seeds();
bool jpeg_mutate(Bytes& file, Rng& rng);

std::vector<Bytes> bmp_seeds();
bool bmp_mutate(Bytes& file, Rng& rng);
void bmp_as_written(DecodedImage& saved);

std::vector<Bytes> ico_seeds();
bool ico_mutate(Bytes& file, Rng& rng);
void ico_every_entry(std::span<const std::uint8_t> input, std::vector<std::string>& findings);

std::vector<Bytes> tiff_seeds();
bool tiff_mutate(Bytes& file, Rng& rng);
bool tiff_load_may_fail(const CodecError& error);

std::vector<Bytes> gif_seeds();
bool gif_mutate(Bytes& file, Rng& rng);
void gif_every_frame(std::span<const std::uint8_t> input, std::vector<std::string>& findings);
void gif_as_written(DecodedImage& saved);

std::vector<Bytes> webp_seeds();
void webp_repair(Bytes& file);
bool webp_mutate(Bytes& file, Rng& rng);
void webp_every_frame(std::span<const std::uint8_t> input, std::vector<std::string>& findings);

}  // namespace mavrel::codecs::fuzz
