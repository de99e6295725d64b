#pragma once
// The native-layout admissions of a rewritten batch: which packed or native
// forms a single-operation batch may take instead of one RGBA word per pixel
// (packed L, LA or RGB bytes, a native program, no upload at all), and which
// exact forms an "F" batch's resizes have. Every admission is a pure
// function of the batch, the source image, its mode name and what the
// rewriting recorded; nothing here touches the device. The device limits
// enter afterwards, through apply_packed_device_limits; the driver then
// hands the forms it carries to the planner and the encoder.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

// What the rewriting recorded about the batch beside its operations.
struct AdmissionInputs {
  // The operations as the caller gave them (a lone Cover is admitted before
  // the rewriting lowers it to a Resize); empty: the batch itself.
  std::span<const ImageOp> original;
  // The one Eval is the host-computed autocontrast table.
  bool host_autocontrast = false;
  // The PutPixel the rewriting removed before a Sharpness of an "LA" image:
  // the byte offset and the 16-bit value it writes.
  std::optional<std::pair<std::uint64_t, std::uint16_t>> la_patch;
  // false: the "F" forms and the 16-bit grey forms, whose proofs may run the
  // whole batch on the host, are left false (their callers decide them).
  bool proofs = true;
};

// The admissions of one batch: which native or packed layouts and exact
// forms it may take. The admission functions below decide the layouts; the
// driver clears the ones its general path does not carry and adds the
// values of the last group; the planner, the program decision, the encoder
// and the submission read the one record.
struct NativeLayoutAdmissions {
  // Decided before the preflight.
  bool tight_cover = false;
  std::uint32_t tight_cover_bands = 0;
  bool eval_only_l = false;
  bool luma_packed_point = false;
  bool luma_packed_put_data = false;
  bool luma_packed_put_data_full_frame = false;  // the data covers every pixel exactly: no upload
  bool luma_packed_rank = false;
  bool packed_filters = false;
  bool luma_packed_transform = false;
  bool packed_rgb = false;
  bool la_packed_transform = false;
  bool luma_packed_pad = false;
  bool la_packed_pad = false;
  bool l_to_rgba_convert = false;
  bool l_colorize = false;
  std::optional<std::pair<std::uint64_t, std::uint16_t>> la_patch;

  // The exact forms of an "F" batch.
  bool uniform_f = false;
  bool f_box_upscale_chain = false;
  bool f_identity_resize_chain = false;
  bool f_box_halving_chain = false;
  bool f_exact_resize = false;
  bool f_pad_as_resize = false;

  // Decided after the preflight, before the upload.
  bool output_only_constant = false;
  bool native_luma16 = false;
  bool native_luma16_convert = false;
  bool native_luma16_paste = false;
  bool native_extract_band = false;
  std::uint64_t native_extract_band_bytes = 0;
  std::uint32_t native_extract_band_channels = 0;
  bool native_grayscale_rgb = false;
  bool native_l_sharpness = false;
  bool native_la_sharpness = false;
  bool native_rgb_sharpness = false;
  bool native_reduce_rgb = false;
  bool native_expand = false;
  std::uint32_t native_expand_channels = 0;

  // The transport code of the source (native_sample_layout_for_mode).
  std::uint32_t sample_layout = 0;

  // Decided by the driver for the general path.
  std::optional<std::uint8_t> contrast_midpoint;  // the preflight's Contrast midpoint
  TypedResizeAdmissions typed_resize;
  // The two F-mode admissions that ask for the double-precision resize form:
  // a host proof accepted the batch, or the F box proof / single-resize check.
  bool f_resize_host_proof = false;
  bool f_resize_box_proof = false;
};

// Sample bytes of exactly width × height × bytes_per_pixel, with non-zero
// sides and at most 268,435,456 pixels.
bool samples_tightly_packed(std::uint32_t width, std::uint32_t height, std::uint64_t bytes_per_pixel,
                            std::uint64_t byte_length);

// Absent, or the storage's own name ("L", "LA", "RGB", "RGBA"; the other
// storages have none).
bool mode_matches_storage(raster::DynamicTag tag, ModeName mode);

// Every admission of the batch.
NativeLayoutAdmissions compute_native_layout_admissions(std::span<const ImageOp> batch,
                                                        const raster::DynamicImage& image, ModeName mode,
                                                        const AdmissionInputs& inputs = {});

// The F admissions alone (all false unless the image is "F" in four-byte storage).
void compute_f_admissions(std::span<const ImageOp> batch, const raster::DynamicImage& image, ModeName mode,
                          NativeLayoutAdmissions& out);

// The device-limit checks of the packed forms: the packed point and PutData
// forms are dropped when the packed-luma dispatch does not fit; the packed
// rank filters, packed filters and packed Pads refuse the batch instead, with
// the debug line to log (the reason is "adapter workgroup limit").
struct PackedLimitRefusal {
  std::string_view log_line;
};
std::optional<PackedLimitRefusal> apply_packed_device_limits(NativeLayoutAdmissions& adm,
                                                             std::span<const ImageOp> batch,
                                                             const raster::DynamicImage& image, ModeName mode,
                                                             std::uint32_t max_workgroups);

}  // namespace mavrel::compute::pool_gpu
