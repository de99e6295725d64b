/*
 * Decides which special GPU layouts and kernels a batch may use, from the operations, the image's
 * storage and its mode. compute_native_layout_admissions fills one set of flags, mostly for
 * batches of a single operation, and when proofs are requested goes on to the 16-bit and "F"
 * checks. compute_f_admissions tries several independent arguments, from cheap pattern tests to
 * running the fixed-point passes over the samples on the host. Once the adapter's workgroup limit
 * is known, apply_packed_device_limits adjusts the same flags: it clears some of them and returns
 * a refusal for others.
 */
#include "compute/pool_gpu/plan/batch_admissions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/dispatch_grids.hpp"
#include "compute/pool_gpu/plan/native_admission.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/plan/predicates.hpp"
#include "compute/pool_gpu/proofs/resample_proofs.hpp"
#include "compute/resample_coeffs.hpp"
#include "support/byte_order.hpp"

namespace mavrel::compute::pool_gpu {

namespace batch_admissions_impl {
namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;
using Words = SampleGrid<std::uint32_t>;

// This is 2^28 pixels. At 16 bytes, the largest pixel in the table below, the byte count is 2^32,
// far inside 64 bits.
constexpr std::uint64_t ADMISSION_MAX_PIXELS = 268'435'456;

std::uint64_t storage_bytes_per_pixel(DynamicTag tag) {
  // Indexed by the tag's numeric value, so the entries must stay in the order of the DynamicTag
  // enumerators. A tag past the end gives 0, which samples_tightly_packed refuses.
  static constexpr std::uint64_t BYTES[] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
  const auto t = static_cast<std::size_t>(tag);
  return t < std::size(BYTES) ? BYTES[t] : 0;
}

bool tight(const DynamicImage& image) {
  return samples_tightly_packed(image.width(), image.height(), storage_bytes_per_pixel(image.tag()),
                                image.as_bytes().size());
}

bool one(std::span<const ImageOp> ops, K kind) { return ops.size() == 1 && ops[0].kind() == kind; }

// Gives 0 for an operation that is not one of the three rank filters, so a comparison with a real
// size fails for it.
std::uint32_t rank_size(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::MedianFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MaxFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MinFilter>()) return p->size;
  return 0;
}

// A Convert that carries its own conversion table or a dither setting does not count as plain,
// even when the target matches.
bool plain_convert_to(const ImageOp& op, image::ImageMode target) {
  const auto* c = op.get_if<ImageOp::Convert>();
  return c != nullptr && c->target == target && !c->conversion_table && c->dither == DitherCode::NotApplicable;
}

bool affine_nearest_transform(const ImageOp& op) {
  const auto* t = op.get_if<ImageOp::Transform>();
  return t != nullptr && t->method == TransformMethod::Affine && t->resample == ResampleFilter::Nearest;
}

// --- "F" samples ---

float float_of(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Finite and not -0.
bool safe_sample(std::uint32_t bits) { return std::isfinite(float_of(bits)) && bits != 0x80000000u; }

// Zero, or a normal power of two.
bool zero_or_power_of_two(std::uint32_t bits) {
  // The mask drops the sign, so -0 passes here although safe_sample refuses it.
  if ((bits & 0x7FFFFFFFu) == 0) return true;
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  // An empty fraction with an exponent field from 1 to 254 is a normal power of two. 0.5
  // (0x3F000000) passes; 3.0 (0x40400000) has a fraction bit set and fails, as do subnormals and
  // infinities.
  return (bits & 0x7FFFFFu) == 0 && exponent != 0 && exponent != 0xFFu;
}

// The unbiased exponent of a finite non-zero sample (subnormals by their
// leading bit).
int exponent_of(std::uint32_t bits) {
  const std::uint32_t e = (bits >> 23) & 0xFFu;
  if (e != 0) return static_cast<int>(e) - 127;
  // A subnormal is its fraction times 2^-149, so the leading bit's position is added to -149. For
  // bits 0x00400000 that position is 22 and the result is -127. Zero has no leading bit, so
  // callers must filter it out first.
  const std::uint32_t m = bits & 0x7FFFFFu;
  return -126 - 23 + (31 - std::countl_zero(m));
}

// The sign and exponent range of the non-zero samples of several sets.
struct SampleSpan {
  bool positive = false;
  bool negative = false;
  // Both bounds are meaningful once `any` is set; until then the zeros are placeholders.
  int lowest = 0;
  int highest = 0;
  bool any = false;

  void add(std::uint32_t bits) {
    // Zeros of either sign are skipped: they have no exponent and do not count towards a sign.
    if ((bits & 0x7FFFFFFFu) == 0) return;
    ((bits >> 31) != 0 ? negative : positive) = true;
    const int e = exponent_of(bits);
    lowest = any ? std::min(lowest, e) : e;
    highest = any ? std::max(highest, e) : e;
    any = true;
  }
  // Also true when no non-zero sample was added.
  bool one_sign() const { return !(positive && negative); }
  // The distance between the extreme exponents: samples 1.0 and 8.0 give 3, and a single magnitude
  // gives 0.
  int span() const { return any ? highest - lowest : 0; }
};

// The words of a full-frame "F" PutData on a width × height image, or none.
std::optional<std::span<const std::uint8_t>> full_frame_f_data(const ImageOp& op, std::uint32_t width,
                                                               std::uint32_t height) {
  const auto* p = op.get_if<ImageOp::PutData>();
  if (p == nullptr || p->data_mode != image::PixelMode::F) return std::nullopt;
  const auto bytes = p->data.bytes();
  // A partial PutData is refused, because the samples it leaves untouched would still come from
  // the image before it. The returned view points into the operation's data, so the operation must
  // outlive it.
  if (bytes.size() % 4 != 0 || bytes.size() != std::uint64_t{width} * height * 4) return std::nullopt;
  return bytes;
}

// Stops at the first word the callback refuses, so a callback that gathers statistics has seen all
// the words just when the result is true. An empty run is accepted.
template <class Fn>
bool all_words(std::span<const std::uint8_t> bytes, Fn&& fn) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    if (!fn(support::load_le32(bytes.data() + i))) return false;
  }
  return true;
}

bool filtered_resize(const ImageOp& op) {
  const auto* r = op.get_if<ImageOp::Resize>();
  return r != nullptr && r->resample != ResampleFilter::Nearest;
}

// Accepts filtered resizes, or one filtered Pad, over an image whose samples all have the same bit
// pattern.
bool uniform_f_admitted(std::span<const ImageOp> ops, std::span<const std::uint8_t> bytes) {
  // all_of is true for an empty range, so the empty batch has to be excluded separately.
  const bool resizes = !ops.empty() && std::ranges::all_of(ops, filtered_resize);
  const auto* pad = ops.size() == 1 ? ops[0].get_if<ImageOp::Pad>() : nullptr;
  if (!resizes && !(pad != nullptr && pad->resample != ResampleFilter::Nearest)) return false;
  // Needs at least four bytes. The caller ensures this by returning early for an image that is
  // empty or not tightly packed.
  const std::uint32_t first = support::load_le32(bytes.data());
  if (!safe_sample(first)) return false;
  return all_words(bytes, [first](std::uint32_t w) { return w == first; });
}

// Each Box resize is compared with the size reached so far, not with the source: 4 × 4 to 8 × 8 to
// 6 × 8 fails at the second step because 6 is less than 8. A PutData must likewise fill the
// current size.
bool box_upscale_chain(std::span<const ImageOp> ops, std::uint32_t w, std::uint32_t h) {
  if (ops.empty()) return false;
  for (const ImageOp& op : ops) {
    if (const auto* r = op.get_if<ImageOp::Resize>()) {
      if (r->resample != ResampleFilter::Box || r->width < w || r->height < h) return false;
      w = r->width;
      h = r->height;
    } else if (!full_frame_f_data(op, w, h)) {
      return false;
    }
  }
  return true;
}

// Accepts exactly one Resize, with any filter, that keeps the size, surrounded by any number of
// full-frame PutData. The size never changes along the chain, so w and h serve for all steps.
bool identity_resize_chain(std::span<const ImageOp> ops, std::uint32_t w, std::uint32_t h) {
  std::size_t resizes = 0;
  for (const ImageOp& op : ops) {
    if (const auto* r = op.get_if<ImageOp::Resize>()) {
      if (r->width != w || r->height != h) return false;
      ++resizes;
    } else if (!full_frame_f_data(op, w, h)) {
      return false;
    }
  }
  return resizes == 1;
}

// 0, or a magnitude of at least 2^-20, and safe.
bool halving_sample(std::uint32_t bits) {
  // -0 is refused here, so the comparison with 0 below has just one bit pattern to match.
  if (!safe_sample(bits)) return false;
  if (bits == 0) return true;
  return std::fabs(float_of(bits)) >= 0x1p-20f;
}

// The source and the PutData samples feed the same SampleSpan, so the one-sign rule holds across
// the whole batch: a positive source followed by negative data is refused.
bool box_halving_chain(std::span<const ImageOp> ops, std::span<const std::uint8_t> bytes, std::uint32_t w,
                       std::uint32_t h) {
  SampleSpan signs;
  const auto sample = [&signs](std::uint32_t bits) {
    if (!halving_sample(bits)) return false;
    signs.add(bits);
    return true;
  };
  if (!all_words(bytes, sample)) return false;
  std::size_t resizes = 0;
  for (const ImageOp& op : ops) {
    if (const auto* r = op.get_if<ImageOp::Resize>()) {
      if (r->resample != ResampleFilter::Box) return false;
      // An 8 × 6 image may go to 4 × 3, 8 × 3 or 4 × 6. The sizes are updated afterwards so that
      // later data is measured against the result.
      const bool halves = (r->width == w / 2 && r->height == h / 2) || (r->width == w && r->height == h / 2) ||
                          (r->width == w / 2 && r->height == h);
      // Halving a side of 1 gives 0 in integer division, so a match with an empty target has to be
      // refused.
      if (!halves || r->width == 0 || r->height == 0) return false;
      w = r->width;
      h = r->height;
      ++resizes;
    } else if (const auto data = full_frame_f_data(op, w, h)) {
      if (!all_words(*data, sample)) return false;
    } else {
      return false;
    }
  }
  return resizes == 1 && signs.one_sign();
}

// Finite, not -0 and not subnormal.
bool exact_pass_sample(std::uint32_t bits) {
  if (!safe_sample(bits)) return false;
  return (bits & 0x7FFFFFFFu) == 0 || ((bits >> 23) & 0xFFu) != 0;
}

// The coefficients of one axis in two forms, fixed-point and double precision. Either pointer may
// be null, so tables_agree has to pass before the tables are dereferenced.
struct AxisTables {
  SharedFixedResizeCoefficients fixed;
  SharedResizeCoefficients f64;
};

// The sizes arrive here as input then output, while both table builders take the output first. All
// are 32-bit integers, so the compiler would not notice a swap.
AxisTables axis_tables(ResampleFilter filter, std::uint32_t in, std::uint32_t out) {
  const ResampleKernel k = pool_cpu::scalar_resample_kernel(filter);
  return {gpu_axis_coefficients_fixed(out, in, filter), precompute_coefficients(out, in, k.weight, k.support)};
}

bool tables_agree(const AxisTables& t) { return t.fixed && t.f64 && float_table_equals_fixed(*t.f64, *t.fixed); }

// Both fixed passes over the samples, exactly: the result, or none.
std::optional<Words> exact_fixed_resize(const Words& in, const AxisTables& x, const AxisTables& y) {
  auto horizontal = exact_fixed_weight_pass(in, *x.fixed, PassAxis::Horizontal);
  if (!horizontal) return std::nullopt;
  return exact_fixed_weight_pass(*horizontal, *y.fixed, PassAxis::Vertical);
}

bool single_exact_resize(std::span<const ImageOp> ops, const Words& samples) {
  if (ops.size() != 1 || !filtered_resize(ops[0])) return false;
  const auto& r = *ops[0].get_if<ImageOp::Resize>();
  const std::uint32_t w = samples.width, h = samples.height;
  if (r.width == 0 || r.height == 0 || std::uint64_t{r.width} * r.height > GPU_BATCH_MAX_PIXELS) return false;
  // An unchanged size is left to identity_resize_chain.
  if (r.width == w && r.height == h) return false;
  // Growing in width while shrinking in height is not admitted: 4 × 8 to 8 × 4 stops here, 8 × 4
  // to 4 × 8 goes on.
  if (r.width > w && r.height < h) return false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The samples are screened before the coefficient tables are built, so an unsuitable image is
    // turned away early.
    if (!exact_pass_sample(samples.value(i))) return false;
  }
  const AxisTables x = axis_tables(r.resample, w, r.width);
  const AxisTables y = axis_tables(r.resample, h, r.height);
  if (!tables_agree(x) || !tables_agree(y)) return false;
  // The computed pixels are dropped; what counts is that both passes could be carried out exactly.
  return exact_fixed_resize(samples, x, y).has_value();
}

// Works in two walks. The first checks the operations, the sizes and the samples of the source and
// of each PutData; the second carries the samples through the steps and checks the tables and
// exact passes of each resize.
bool power_of_two_chain(std::span<const ImageOp> ops, const Words& source) {
  SampleSpan span;
  const auto sample = [&span](std::uint32_t bits) {
    if (!zero_or_power_of_two(bits)) return false;
    span.add(bits);
    return true;
  };
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (!sample(source.value(i))) return false;
  }
  std::uint32_t w = source.width, h = source.height;
  std::size_t resizes = 0;
  for (const ImageOp& op : ops) {
    if (filtered_resize(op)) {
      const auto& r = *op.get_if<ImageOp::Resize>();
      if (r.width == 0 || r.height == 0 || std::uint64_t{r.width} * r.height > GPU_BATCH_MAX_PIXELS) return false;
      // The running size has to follow each resize, because the next PutData is measured against
      // it.
      w = r.width;
      h = r.height;
      ++resizes;
    } else if (const auto data = full_frame_f_data(op, w, h)) {
      if (!all_words(*data, sample)) return false;
    } else {
      return false;
    }
  }
  // Exponents may lie at most 16 apart: samples from 2^0 to 2^16 pass, 2^0 with 2^17 does not. The
  // lower bound is looked at just when there is a non-zero sample, since `lowest` means nothing
  // otherwise.
  if (resizes == 0 || !span.one_sign() || span.span() >= 17 || (span.any && span.lowest < -80)) return false;
  // Every step's tables, over the running samples.
  Words current;
  current.width = source.width;
  current.height = source.height;
  current.values = raster::uninit_samples<std::uint32_t>(source.size());
  // The walk overwrites its samples, so it works on a copy and leaves the source grid alone.
  std::copy(source.values.begin(), source.values.end(), current.values.begin());
  for (const ImageOp& op : ops) {
    if (const auto data = full_frame_f_data(op, current.width, current.height)) {
      // The data covers the current frame completely, so it replaces the samples in place and the
      // size stays.
      for (std::size_t i = 0; i < current.size(); ++i) current.values[i] = support::load_le32(data->data() + i * 4);
      continue;
    }
    // The first walk let through just PutData and filtered resizes, so this pointer cannot be null
    // here.
    const auto& r = *op.get_if<ImageOp::Resize>();
    const AxisTables x = axis_tables(r.resample, current.width, r.width);
    const AxisTables y = axis_tables(r.resample, current.height, r.height);
    if (!tables_agree(x) || !tables_agree(y)) return false;
    if (r.resample == ResampleFilter::Box) {
      const auto kx = fixed_table_box_power_of_two(*x.fixed);
      const auto ky = fixed_table_box_power_of_two(*y.fixed);
      // Both axes and the samples' exponent range share one budget: values 2 and 2 with a range of
      // 16 add up to 20 and pass, while 4 and 4 with 16 reach 24 and fail. Filters other than Box
      // must have two-tap tables on both axes instead.
      if (!kx || !ky || *kx + *ky + static_cast<std::uint32_t>(span.span()) >= 24) return false;
    } else if (!fixed_table_two_tap(*x.fixed) || !fixed_table_two_tap(*y.fixed)) {
      return false;
    }
    if (!exact_fixed_weight_rows(current, *x.fixed)) return false;
    auto next = exact_fixed_resize(current, x, y);
    if (!next) return false;
    // The next step is checked against what this one produced, not against the source.
    current = std::move(*next);
  }
  return true;
}

// Takes a batch that ends in a filtered Pad, swaps that Pad for a Resize to its contained size and
// lets f_pipeline_host_proof judge the result. The operations before it must be full-frame
// PutData, so the Pad still receives the source size.
bool pad_as_resize(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (ops.empty()) return false;
  const ImageOp& last = ops.back();
  const auto* pad = last.get_if<ImageOp::Pad>();
  if (pad == nullptr || pad->resample == ResampleFilter::Nearest) return false;
  const std::uint32_t w = image.width(), h = image.height();
  for (const ImageOp& op : ops.first(ops.size() - 1)) {
    if (!full_frame_f_data(op, w, h)) return false;
  }
  const auto g = pad_contain_geometry(last, w, h);
  // When the contained size equals the source size the Pad scales nothing, so there is no resize
  // to prove.
  if (!g || (g->width == w && g->height == h)) return false;
  // Both the scaled image and the whole canvas are bounded, since the canvas can be far larger
  // than the image placed on it.
  if (std::uint64_t{g->width} * g->height > GPU_BATCH_MAX_PIXELS ||
      std::uint64_t{pad->width} * pad->height > GPU_BATCH_MAX_PIXELS) {
    return false;
  }
  std::vector<ImageOp> replaced;
  replaced.reserve(ops.size());
  // The batch is a read-only view, so the operations that are kept are cloned into a new list.
  for (const ImageOp& op : ops.first(ops.size() - 1)) replaced.push_back(op.clone());
  replaced.emplace_back(ImageOp::Resize{pad->resample, g->width, g->height});
  return f_pipeline_host_proof(replaced, image, mode);
}

}  // namespace
}  // namespace batch_admissions_impl

using namespace batch_admissions_impl;

// Requires exactly width × height × bytes per pixel: a 10 × 10 RGB image must have 300 bytes, and
// extra bytes such as row padding make it fail. Empty images and unknown pixel sizes are refused
// as well.
bool samples_tightly_packed(std::uint32_t width, std::uint32_t height, std::uint64_t bytes_per_pixel,
                            std::uint64_t byte_length) {
  if (width == 0 || height == 0 || bytes_per_pixel == 0) return false;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > ADMISSION_MAX_PIXELS) return false;
  return byte_length == pixels * bytes_per_pixel;
}

bool mode_matches_storage(DynamicTag tag, ModeName mode) {
  // Without a mode name there is nothing to contradict the storage, so it is accepted.
  if (!mode) return true;
  // The names line up with the first four tags by number. Any other tag fails as soon as a mode is
  // given, and so does a mode such as "CMYK" on RGBA storage.
  static constexpr std::string_view NAMES[] = {"L", "LA", "RGB", "RGBA"};
  const auto t = static_cast<std::size_t>(tag);
  return t < std::size(NAMES) && *mode == NAMES[t];
}

void compute_f_admissions(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode,
                          NativeLayoutAdmissions& out) {
  // Cleared before the early return, so a struct that is reused cannot keep flags from an earlier
  // batch.
  out.uniform_f = out.f_box_upscale_chain = out.f_identity_resize_chain = false;
  out.f_box_halving_chain = out.f_exact_resize = out.f_pad_as_resize = false;
  // An "F" image is held in RGBA storage, the four bytes of a pixel being the bits of one float.
  // The tight check also rules out an empty image, which the word reads below depend on.
  if (!mode_is(mode, "F") || image.tag() != DynamicTag::ImageRgba8 || !tight(image) || ops.empty()) return;
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  const std::uint32_t w = image.width(), h = image.height();
  out.uniform_f = uniform_f_admitted(ops, bytes);
  out.f_box_upscale_chain = box_upscale_chain(ops, w, h);
  out.f_identity_resize_chain = identity_resize_chain(ops, w, h);
  out.f_box_halving_chain = box_halving_chain(ops, bytes, w, h);
  // The proofs below run the batch on the samples; they stop at 2^24 pixels.
  if (const auto samples = scalar_sample_grid(image)) {
    // The second proof runs just when the first fails. Without a sample grid the flag stays false.
    out.f_exact_resize = single_exact_resize(ops, *samples) || power_of_two_chain(ops, *samples);
  }
  out.f_pad_as_resize = pad_as_resize(ops, image, mode);
}

// Fills the flags in stages: the Cover case, then checks for a batch of one operation, then those
// that look at the batch as a whole, and last the proofs if they were requested.
NativeLayoutAdmissions compute_native_layout_admissions(std::span<const ImageOp> batch, const DynamicImage& image,
                                                        ModeName mode, const AdmissionInputs& inputs) {
  NativeLayoutAdmissions a;
  const DynamicTag tag = image.tag();
  const bool packed = tight(image);
  const bool matching = mode_matches_storage(tag, mode);
  const bool l = tag == DynamicTag::ImageLuma8 && matching;
  const bool la = tag == DynamicTag::ImageLumaA8 && matching;
  const bool rgb = tag == DynamicTag::ImageRgb8 && (!mode || *mode == "RGB");
  const std::uint32_t w = image.width(), h = image.height();
  a.sample_layout = native_sample_layout_for_mode(tag, mode);

  // A lone Cover, before the rewriting lowered it.
  const std::span<const ImageOp> original = inputs.original.empty() ? batch : inputs.original;
  if (one(original, K::Cover)) {
    std::uint32_t bands = 0;
    if (tag == DynamicTag::ImageLuma8 && matching) bands = 1;
    if (tag == DynamicTag::ImageLumaA8 && matching) bands = 2;
    // RGB storage is accepted for "HSV" as well, which mode_matches_storage would refuse, because
    // the tag's own name is "RGB".
    if (tag == DynamicTag::ImageRgb8 && (!mode || *mode == "RGB" || *mode == "HSV")) bands = 3;
    if (bands != 0 && std::uint64_t{w} * h * bands <= UINT32_MAX) {
      a.tight_cover = packed;
      // The band count is set even when the samples are not tightly packed, so tight_cover is the
      // flag to test.
      a.tight_cover_bands = bands;
    }
  }

  // Set before the single-operation block because luma_packed_point reads it. The explicit empty
  // test is needed since all_of accepts an empty batch.
  a.eval_only_l = l && !batch.empty() && std::ranges::all_of(batch, [](const ImageOp& o) { return o.kind() == K::Eval; });
  if (batch.size() == 1) {
    const ImageOp& op = batch[0];
    const K kind = op.kind();
    if (l && packed && (kind == K::Equalize || (kind == K::Eval && (inputs.host_autocontrast || a.eval_only_l)))) {
      a.luma_packed_point = true;
    }
    if (const auto* p = op.get_if<ImageOp::PutData>();
        p != nullptr && p->data_mode == image::PixelMode::L && tag == DynamicTag::ImageLuma8 &&
        (!mode || *mode == "L") && w != 0 && h != 0) {
      const std::uint64_t length = p->data.bytes().size();
      // Data shorter than the image is admitted as a partial write. On a 10 × 10 image, 60 bytes
      // set this flag alone and 100 bytes set the full-frame flag too.
      a.luma_packed_put_data = length <= image.as_bytes().size();
      a.luma_packed_put_data_full_frame = a.luma_packed_put_data && length == std::uint64_t{w} * h;
    }
    a.luma_packed_rank = packed && packed_l_order_statistic_admissible(batch, image, mode);
    a.packed_filters = packed && native_filter_admissible(batch, image, mode);
    a.luma_packed_transform = l && packed && kind == K::Transform;
    if (rgb && packed) {
      const auto* box = op.get_if<ImageOp::BoxBlur>();
      // Several of these kinds qualify just in one form: a BoxBlur of radius 1, a rank filter of
      // size 3, an Eval that comes from the host's autocontrast.
      a.packed_rgb = plain_convert_to(op, image::ImageMode::RGBA) || kind == K::Equalize || kind == K::Transform ||
                     (box != nullptr && box->radius == 1) || rank_size(op) == 3 ||
                     (kind == K::Eval && inputs.host_autocontrast);
    }
    a.la_packed_transform = la && packed && affine_nearest_transform(op);
    if (const auto* pad = op.get_if<ImageOp::Pad>(); pad != nullptr && packed && (l || la)) {
      const auto g = pad_contain_geometry(op, w, h);
      const bool same = g && g->width == w && g->height == h;
      if (l) {
        const std::uint64_t canvas = std::uint64_t{pad->width} * pad->height;
        // Packed luma holds four samples a word, so a contained width of 100 ends on a word
        // boundary and 101 does not. An image that keeps its size is exempt, and for LA keeping
        // the size is the sole case admitted.
        a.luma_packed_pad = pad->width != 0 && pad->height != 0 && canvas <= UINT32_MAX && g &&
                            (same || g->width % 4 == 0);
      } else {
        a.la_packed_pad = same;
      }
    }
    a.l_to_rgba_convert = l && w != 0 && h != 0 && op.get_if<ImageOp::Convert>() != nullptr &&
                          op.get_if<ImageOp::Convert>()->target == image::ImageMode::RGBA;
    a.l_colorize = kind == K::Colorize && tag == DynamicTag::ImageLuma8;

    // After the preflight.
    a.output_only_constant = kind == K::Constant;
    a.native_luma16_paste = kind == K::Paste && tag == DynamicTag::ImageLuma16;
    const auto [band, channels] = admit_native_extract_band(batch, image, mode);
    if (band) {
      a.native_extract_band = true;
      // One byte per pixel, since a single band is extracted; the channel count comes from the
      // admission check.
      a.native_extract_band_bytes = std::uint64_t{w} * h;
      a.native_extract_band_channels = channels;
    }
    a.native_grayscale_rgb = native_grayscale_admissible(batch, image, mode);
    a.native_l_sharpness = l && packed && admit_native_sharpness_l(batch, image, mode);
    a.native_rgb_sharpness = admit_native_sharpness_rgb(batch, image, mode);
    a.native_reduce_rgb = packed && admit_native_reduce_rgb(batch, image, mode);
    if (const auto expand = expand_byte_count_fits(batch, image, mode)) {
      a.native_expand = true;
      a.native_expand_channels = *expand;
    }
  }
  a.la_patch = inputs.la_patch;
  a.native_la_sharpness = admit_native_sharpness_la(batch, image, mode);
  // Without the proofs flag the 16-bit and "F" fields keep their initial values.
  if (!inputs.proofs) return a;
  if (tag == DynamicTag::ImageLuma16) {
    a.native_luma16 = i16_op_set_admissible(batch, image, mode);
    a.native_luma16_convert = i16_single_convert_batch(batch, image, mode);
  }
  compute_f_admissions(batch, image, mode, a);
  return a;
}

// Handles a dispatch that exceeds the workgroup limit in two ways. The point and PutData flags are
// just cleared and the batch goes on; Pad, rank and filter layouts give a refusal text for the
// caller. An empty result therefore means no refusal, though flags may have changed.
std::optional<PackedLimitRefusal> apply_packed_device_limits(NativeLayoutAdmissions& adm,
                                                             std::span<const ImageOp> batch,
                                                             const DynamicImage& image, ModeName mode,
                                                             std::uint32_t max_workgroups) {
  const std::uint32_t w = image.width(), h = image.height();
  const bool luma_fits = packed_luma_dispatch(w, h, max_workgroups).has_value();
  if (!luma_fits) {
    adm.luma_packed_point = false;
    adm.luma_packed_put_data = false;
    adm.luma_packed_put_data_full_frame = false;
  }
  // The pad flags are set just for batches of one operation, so batch[0] exists whenever this call
  // is reached.
  if (adm.luma_packed_pad && !gpu_pad_fits_limits(batch[0], w, h, max_workgroups)) {
    return PackedLimitRefusal{"[GPU] dispatch preflight routed packed-L Pad to CPU: adapter workgroup limit"};
  }
  if (adm.la_packed_pad && !gpu_pad_la_fits_limits(batch[0], w, h, max_workgroups)) {
    return PackedLimitRefusal{"[GPU] dispatch preflight routed packed-LA Pad to CPU: adapter workgroup limit"};
  }
  if (adm.luma_packed_rank && !luma_fits) {
    return PackedLimitRefusal{"[GPU] dispatch preflight routed packed L order statistic to CPU: adapter workgroup limit"};
  }
  if (adm.packed_filters) {
    // LA has its own dispatch size, so the luma result computed above does not apply to it.
    const bool fits = mode_is(mode, "LA") ? packed_la_dispatch(w, h, max_workgroups).has_value() : luma_fits;
    if (!fits) {
      return PackedLimitRefusal{"[GPU] dispatch preflight routed packed native blur to CPU: adapter workgroup limit"};
    }
  }
  return std::nullopt;
}

}  // namespace mavrel::compute::pool_gpu
