/*
 * Turns one raster into a JPEG byte stream by one of two roads. After validation and the layout
 * and size refusals, encode_jpeg builds quantisers and sample planes, and hands suitable images to
 * a one-pass encoder whose result it returns directly. The rest are transformed into quantised
 * blocks, then headers and entropy-coded scans are appended to a local vector. A controller rules
 * out the one-pass road and is polled at checkpoints along the way. Both public functions share
 * component_layout, so their refusals of layout and size agree.
 */
#include "codecs/jpeg/encode/mod.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "codecs/jpeg/encode/baseline.hpp"
#include "codecs/jpeg/encode/bit_writer.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/kernels.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/progressive.hpp"
#include "codecs/jpeg/encode/scan.hpp"
#include "codecs/jpeg/encode/transform.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::jpeg {

namespace {

enum class Layout { Gray, Colour, Cmyk };

// The sample planes of one image: owned vectors, or the raster's own bytes
// for a grey `L8` image.
struct Planes {
  // Storage for converted planes; it stays empty when the view points straight at the raster.
  std::vector<std::vector<std::uint8_t>> owned;
  // One span per component, in component order. They are valid only while the owned vectors or the
  // raster keep their buffers.
  std::vector<std::span<const std::uint8_t>> views;
};

// Frame header limit of the format: 16-bit width and height fields.
constexpr std::uint32_t MAX_JPEG_DIMENSION = 65535;

std::span<const std::uint8_t> view_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// The component layout of a raster, after the refusals of its layout and size.
CodecResult<Layout> component_layout(PixelLayout raster_layout, std::uint32_t width, std::uint32_t height,
                                     const JpegEncodeOptions& options) {
  Layout layout;
  switch (raster_layout) {
    case PixelLayout::L8:
    case PixelLayout::L1: layout = Layout::Gray; break;
    case PixelLayout::Rgb8: layout = Layout::Colour; break;
    case PixelLayout::Cmyk8:
      // Layout is judged before size, so a progressive CMYK raster 70000 pixels wide reports this
      // fault and not the dimension one.
      if (options.progressive) {
        return std::unexpected(CodecFault::unsupported("progressive CMYK JPEG encoding is not supported"));
      }
      layout = Layout::Cmyk;
      break;
    default:
      return std::unexpected(
          CodecFault::unsupported("JPEG cannot encode mode " + std::string(layout_name(raster_layout))));
  }
  // The frame header holds 16-bit dimensions; larger images cannot be written.
  if (width > MAX_JPEG_DIMENSION || height > MAX_JPEG_DIMENSION) {
    // A side of exactly 65535 passes; a zero side is not tested here.
    return std::unexpected(CodecFault::dimensions("JPEG cannot encode an image wider or taller than 65535 pixels"));
  }
  return layout;
}

}  // namespace

// Runs the same helper as encode_jpeg and drops the layout it returns, so a caller can learn of a
// refusal without having a raster.
CodecResult<void> check_jpeg_limits(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                    const JpegEncodeOptions& options) {
  auto checked = component_layout(layout, width, height, options);
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

CodecResult<support::FileBytes> encode_jpeg(const DecodedImage& raster, const JpegEncodeOptions& options,
                                            LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // Must stay ahead of all pixel access: the 1-bit loop below addresses rows from width and height
  // alone, without comparing them to the byte count.
  if (auto valid = validate_decoded_raster(raster); !valid) {
    return std::unexpected(CodecFault::from_codec_error(std::move(valid).error()));
  }
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));

  auto component = component_layout(raster.layout, raster.width, raster.height, options);
  if (!component) return std::unexpected(std::move(component).error());
  const Layout layout = *component;
  const std::uint64_t width = raster.width;
  const std::uint64_t height = raster.height;

  // Quantisation tables. The road choices below test the unclamped quality.
  const bool colour = layout == Layout::Colour;
  // The default of 75 only steers the choice of road; build_quant_tables receives the optional
  // itself.
  const std::uint32_t quality = options.quality.value_or(75);
  const QuantTableList tables = build_quant_tables(options.quality, colour);
  const QuantizerTable luma_quantizer = make_quantizer(tables[0]);
  // tables[1] is read only for colour. Grey and CMYK reuse the luma quantiser and never select the
  // chroma one.
  const QuantizerTable chroma_quantizer = colour ? make_quantizer(tables[1]) : luma_quantizer;
  const ChromaSubsampling subsampling = options.subsampling.value_or(ChromaSubsampling::Chroma420);
  // A restart interval or an EXIF payload does not rule out the one-pass road; options is passed
  // on whole to those encoders.
  const bool one_pass_allowed = controller == nullptr && !options.progressive && !options.optimize_huffman;
  // Both sides are at most 65535 by now, so the product cannot overflow 64 bits.
  const std::uint64_t pixels = width * height;

  // The save defaults: packed RGB straight into the one-pass 4:2:0 encoder.
  if (colour && one_pass_allowed && subsampling == ChromaSubsampling::Chroma420 && quality >= 26 && pixels >= 1024) {
    // Quality 25 and below takes the planar 4:2:0 call further down instead. A 32 x 32 image has
    // exactly 1024 pixels and qualifies here.
    return encode_baseline_jpeg_420(width, height, Jpeg420PackedRgb{raster.pixel_bytes()}, tables, luma_quantizer,
                                    chroma_quantizer, options);
  }

  // Sample planes.
  std::uint8_t h = 1, v = 1;
  if (colour) {
    if (subsampling == ChromaSubsampling::Chroma422) h = 2;
    if (subsampling == ChromaSubsampling::Chroma420) h = v = 2;
  }
  // Rounded up to whole 8-sample blocks after the horizontal reduction: width 17 with h = 2 gives
  // 8 * (32 / 16) = 16. At 4:4:4, width 10 gives 16, wider than the image itself.
  const std::uint64_t chroma_width = 8 * ((width + 8 * h - 1) / (8 * h));
  // Rounded up to a whole sample only, not to a block: height 17 with v = 2 gives 9.
  const std::uint64_t chroma_height = (height + v - 1) / v;
  Planes planes;
  switch (layout) {
    case Layout::Gray:
      if (raster.layout == PixelLayout::L8) {
        // No copy is made, so the raster's bytes are read until encoding ends.
        planes.views.push_back(raster.pixel_bytes());
        if (controller != nullptr) {
          const std::uint64_t bytes = std::min<std::uint64_t>(raster.pixel_bytes().size(), pixels);
          // One checkpoint per started row, though no samples are converted here: 250 bytes at
          // width 100 give 3. The max with 1 keeps a zero width from dividing by zero.
          const std::uint64_t rows = (bytes + std::max<std::uint64_t>(width, 1) - 1) / std::max<std::uint64_t>(width, 1);
          for (std::uint64_t r = 0; r < rows; ++r) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
        }
      } else {
        // 1-bit rows, most significant bit leftmost; 1 is white.
        std::vector<std::uint8_t> plane(pixels);
        // Rows are padded to whole bytes, so width 10 takes 2 bytes.
        const std::uint64_t stride = (width + 7) / 8;
        for (std::uint64_t y = 0; y < height; ++y) {
          MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
          const std::uint8_t* row = raster.pixel_bytes().data() + y * stride;
          for (std::uint64_t x = 0; x < width; ++x) {
            // For x = 9 this reads byte 1 and shifts by 6, which picks its second bit from the
            // left.
            plane[y * width + x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
          }
        }
        planes.owned.push_back(std::move(plane));
      }
      break;
    case Layout::Cmyk: {
      // All four planes get their full size first, because invert_rows stores by index and does
      // not grow them.
      for (int i = 0; i < 4; ++i) planes.owned.emplace_back(pixels);
      const std::uint8_t* src = raster.pixel_bytes().data();
      // Splits interleaved pixels into four planes and inverts each sample, so 0 becomes 255, as
      // is customary for CMYK under an Adobe segment. It handles rows from first up to but not
      // including end. Separate row ranges write separate bytes, which lets pieces run side by
      // side.
      auto invert_rows = [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t y = first; y < end; ++y) {
          for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint8_t* p = src + 4 * (y * width + x);
            for (int i = 0; i < 4; ++i) planes.owned[i][y * width + x] = static_cast<std::uint8_t>(255 - p[i]);
          }
        }
      };
      // The width test guards the division by 4 * width just below.
      if (controller == nullptr && width != 0) {
        // Without checkpoints, the rows of a large image on the pool.
        const std::uint64_t rows = std::min<std::uint64_t>(height, raster.pixel_bytes().size() / (4 * width));
        // rows counts only complete rows present in the buffer, so a piece never reads past its
        // end.
        in_pool_pieces(rows, 16, pixels, invert_rows);
        break;
      }
      // Tracks the bytes left to apply the same complete-row bound one row at a time. A zero width
      // also comes this way, and its rows convert nothing.
      std::uint64_t remaining = raster.pixel_bytes().size();
      for (std::uint64_t y = 0; y < height && remaining >= 4 * width; ++y, remaining -= 4 * width) {
        MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
        invert_rows(y, y + 1);
      }
      break;
    }
    case Layout::Colour: {
      // Set when the conversion itself has already reduced chroma, so that it is not reduced a
      // second time below.
      bool reduced = false;
      YCbCrPlanes ycc;
      if (controller != nullptr) {
        // With a controller even 4:2:0 is converted at full chroma size first; reduced stays false
        // and downsample_plane does the reduction.
        auto converted = rgb_to_ycbcr_planes_checked(raster.pixel_bytes(), width, height, controller);
        if (!converted) return std::unexpected(std::move(converted).error());
        ycc = std::move(*converted);
      } else if (subsampling == ChromaSubsampling::Chroma420) {
        ycc = rgb_to_ycbcr420_planes(raster.pixel_bytes(), width, height);
        reduced = true;
      } else {
        ycc = rgb_to_ycbcr_planes(raster.pixel_bytes(), width, height);
      }
      // Chroma is reduced whenever the sampling asks for it, even when the
      // padded chroma size happens to equal the image size (4:2:2 at width
      // 8, 4:2:0 at 8 x 1); only 4:4:4 at the padded size skips the step.
      if (!reduced && (h != 1 || v != 1 || chroma_width != width || chroma_height != height)) {
        // At 4:4:4 the factors are 1 and this step only brings the plane to the padded size, such
        // as from width 10 to 16.
        auto cb = downsample_plane(view_of(ycc.cb), width, height, chroma_width, chroma_height, h, v, controller);
        if (!cb) return std::unexpected(std::move(cb).error());
        auto cr = downsample_plane(view_of(ycc.cr), width, height, chroma_width, chroma_height, h, v, controller);
        if (!cr) return std::unexpected(std::move(cr).error());
        // Replaced only after both calls, since the spans passed to them point into these vectors.
        ycc.cb = std::move(*cb);
        ycc.cr = std::move(*cr);
      }
      // The push order fixes the component index: 0 is luma and anything above it is chroma in the
      // general road.
      planes.owned.push_back(std::move(ycc.y));
      planes.owned.push_back(std::move(ycc.cb));
      planes.owned.push_back(std::move(ycc.cr));
      break;
    }
  }
  // Taken after the last plane is stored, so the spans refer to the final buffers. Only the L8
  // case has filled views already.
  if (planes.views.empty()) {
    for (const auto& p : planes.owned) planes.views.push_back(view_of(p));
  }
  const auto& pv = planes.views;

  // One-pass encoders, where the size allows, when nothing needs a controller.
  if (one_pass_allowed) {
    // Lets some images under 1024 pixels through as well: 32 x 8 qualifies with 256 pixels, while
    // 24 x 8 goes down the general road.
    const bool whole_groups = width % 32 == 0 && height % 8 == 0;
    switch (layout) {
      case Layout::Cmyk:
        if (pixels >= 1024 || whole_groups) {
          return encode_baseline_jpeg_cmyk(pv[0], pv[1], pv[2], pv[3], width, height, tables, luma_quantizer,
                                           options);
        }
        break;
      case Layout::Gray:
        if (pixels >= 1024 || whole_groups) {
          return encode_baseline_jpeg_gray(pv[0], width, height, tables, luma_quantizer, options);
        }
        break;
      case Layout::Colour:
        // Small 4:2:2 images need a width divisible by 64: 64 x 8 qualifies, 32 x 8 does not.
        if (subsampling == ChromaSubsampling::Chroma422 && (pixels >= 1024 || (width % 64 == 0 && height % 8 == 0))) {
          return encode_baseline_jpeg_422(pv[0], pv[1], pv[2], width, height, chroma_width, chroma_height, tables,
                                          luma_quantizer, chroma_quantizer, options);
        }
        // A width divisible by 8 is required at any size, so a 100 x 100 image takes the general
        // road. It also makes chroma_width equal to width, which is why no chroma size is passed.
        if (subsampling == ChromaSubsampling::Chroma444 && width % 8 == 0 && (pixels >= 1024 || whole_groups)) {
          return encode_baseline_jpeg_444(pv[0], pv[1], pv[2], width, height, tables, luma_quantizer,
                                          chroma_quantizer, options);
        }
        // Higher qualities of this size have already returned through the packed RGB call. 4:2:0
        // images under 1024 pixels always continue to the general road.
        if (subsampling == ChromaSubsampling::Chroma420 && quality <= 25 && pixels >= 1024) {
          return encode_baseline_jpeg_420(width, height,
                                          Jpeg420Planes{pv[0], pv[1], pv[2], chroma_width, chroma_height}, tables,
                                          luma_quantizer, chroma_quantizer, options);
        }
        break;
    }
  }

  // General road: every component into quantised blocks first.
  std::vector<JpegComponentBlocks> components;
  for (std::size_t c = 0; c < pv.size(); ++c) {
    const bool chroma = colour && c > 0;
    const std::uint64_t pw = chroma ? chroma_width : width;
    const std::uint64_t ph = chroma ? chroma_height : height;
    auto transformed = transform_jpeg_plane(pv[c], pw, ph, chroma ? chroma_quantizer : luma_quantizer, controller);
    if (!transformed) return std::unexpected(std::move(transformed).error());
    JpegComponentBlocks record;
    record.blocks = std::move(transformed->blocks);
    record.blocks_across = transformed->blocks_across;
    record.blocks_down = transformed->blocks_down;
    if (layout == Layout::Cmyk) {
      static constexpr std::uint8_t CMYK_IDS[4] = {0x43, 0x4D, 0x59, 0x4B};
      // Only the id is set for CMYK; sampling and table numbers keep the record's defaults.
      record.component_id = CMYK_IDS[c];
    } else {
      record.component_id = static_cast<std::uint8_t>(c + 1);
      // Sampling factors are relative, so reduced chroma is expressed by raising luma: 4:2:0 gives
      // 2 x 2 for the first component and 1 x 1 for the others.
      record.h_sampling = c == 0 ? h : 1;
      record.v_sampling = c == 0 ? v : 1;
      const std::uint8_t table = chroma ? 1 : 0;
      // One number serves all three selectors. It must match the ids given to write_dqt and
      // write_dht below, where table 1 is written only for colour.
      record.quant_table = record.dc_table = record.ac_table = table;
    }
    components.push_back(std::move(record));
  }

  // Restart interval, counted in MCUs.
  std::uint16_t restart_interval = 0;
  if (options.restart_interval && *options.restart_interval != 0) {
    // The option counts rows of MCUs, while the file stores single MCUs. With 13 luma blocks
    // across and h = 2 a row has 7 MCUs, so an option of 2 becomes 14.
    const std::uint64_t mcus_per_row = (components[0].blocks_across + h - 1) / h;
    const auto mcus = support::checked_mul<std::uint64_t>(*options.restart_interval, mcus_per_row);
    // An overflowing product is refused like one above the 16-bit field. The test also applies to
    // progressive output, although that writes no restart interval.
    if (!mcus || *mcus > 65535) {
      return std::unexpected(CodecFault::parameter("JPEG restart interval exceeds 65535 MCUs"));
    }
    restart_interval = static_cast<std::uint16_t>(*mcus);
  }

  // Huffman tables: standard, or built from the image's own symbol counts.
  const StandardCodeTables& standard = standard_code_tables();
  // Index 0 is luma and 1 is chroma. An empty slot means that the standard table is used, both in
  // the header and in the scan.
  std::optional<OptimizedHuffmanTable> dc_built[2], ac_built[2];
  if (options.optimize_huffman && !options.progressive) {
    // The counts must come from the same blocks, sampling and restart interval as the scan. DC
    // prediction starts afresh at each restart, which changes the symbols that occur.
    auto counts = gather_jpeg_symbol_counts(components, h, v, restart_interval, controller);
    if (!counts) return std::unexpected(std::move(counts).error());
    dc_built[0] = build_optimized_huffman_table(counts->dc[0]);
    if (colour) dc_built[1] = build_optimized_huffman_table(counts->dc[1]);
    ac_built[0] = build_optimized_huffman_table(counts->ac[0]);
    if (colour) ac_built[1] = build_optimized_huffman_table(counts->ac[1]);
  }

  // Header segments.
  support::FileBytes out;
  write_soi(out);
  // JFIF covers grey and YCbCr only, so CMYK is announced by the Adobe segment instead.
  if (layout == Layout::Cmyk) {
    write_adobe_app14(out);
  } else {
    write_jfif_app0(out);
  }
  // An oversized payload is refused only at this point. The vector is local, so the segments
  // already written are dropped with it.
  if (options.exif) MAVREL_CODEC_TRY(write_exif_app1(out, *options.exif));
  write_dqt(out, 0, tables[0]);
  if (colour) write_dqt(out, 1, tables[1]);
  // component_layout has refused sides above 65535, which is what the invariant in write_sof
  // depends on.
  write_sof(out, options.progressive ? SOF2_PROGRESSIVE : SOF0_BASELINE, width, height,
            frame_component_specs(components));

  if (options.progressive) {
    // Progressive scans carry their own tables; no DRI, no restart markers.
    const auto count = static_cast<std::uint8_t>(components.size());
    if (controller != nullptr) {
      MAVREL_CODEC_TRY(encode_progressive_jpeg(out, components, count, controller));
    } else {
      encode_progressive_jpeg_without_limits(out, components, count);
    }
  } else {
    // Baseline scan.
    const HuffmanSpec standard_specs[2][2] = {{dc_luminance_spec(), ac_luminance_spec()},
                                              {dc_chrominance_spec(), ac_chrominance_spec()}};
    const std::size_t table_count = colour ? 2 : 1;
    for (std::size_t t = 0; t < table_count; ++t) {
      const auto id = static_cast<std::uint8_t>(t);
      // The table written here has to describe the same codes as the one chosen for dc_tables and
      // ac_tables below; otherwise a decoder would misread the scan.
      if (dc_built[t]) {
        write_dht(out, 0, id, dc_built[t]->bits, dc_built[t]->huffval);
      } else {
        write_dht(out, 0, id, standard_specs[t][0].bits, standard_specs[t][0].huffval);
      }
      if (ac_built[t]) {
        write_dht(out, 1, id, ac_built[t]->bits, ac_built[t]->huffval);
      } else {
        write_dht(out, 1, id, standard_specs[t][1].bits, standard_specs[t][1].huffval);
      }
    }
    // A decoder must know the interval before the scan data starts, so this precedes the scan
    // header.
    if (restart_interval != 0) write_dri(out, restart_interval);
    // Coefficients 0 to 63 with both approximation values 0 are what a sequential scan requires.
    write_sos(out, scan_component_specs(components), 0, 63, 0, 0);

    // These pairs point into the optionals above, which therefore have to keep their tables until
    // the scan is coded.
    const CodeTablePair dc_tables = {dc_built[0] ? &dc_built[0]->table : &standard.dc_luminance,
                                     dc_built[1] ? &dc_built[1]->table : &standard.dc_chrominance};
    const CodeTablePair ac_tables = {ac_built[0] ? &ac_built[0]->table : &standard.ac_luminance,
                                     ac_built[1] ? &ac_built[1]->table : &standard.ac_chrominance};
    if (controller != nullptr) {
      CheckpointPacer pacer{controller, 0, 1024, 1024};
      MAVREL_CODEC_TRY(encode_baseline_scan_checked(out, components, h, v, dc_tables, ac_tables, restart_interval,
                                                    controller, pacer));
    } else if (restart_interval != 0 || options.optimize_huffman) {
      // This test must come before the layout tests: the three MCU coders below are given the
      // standard tables and no restart interval, so they would not match a header with optimised
      // tables or a DRI segment.
      encode_sequential_scan(out, components, h, v, dc_tables, ac_tables, restart_interval);
    } else if (is_exact_420_layout(components, h, v)) {
      encode_mcus_420(out, components, standard.dc_luminance, standard.dc_chrominance, standard.ac_luminance,
                      standard.ac_chrominance);
    } else if (is_fast_422_layout(components, h, v)) {
      encode_mcus_422(out, components, standard.dc_luminance, standard.dc_chrominance, standard.ac_luminance,
                      standard.ac_chrominance);
    } else if (is_fast_444_layout(components, h, v)) {
      encode_mcus_444(out, components, standard.dc_luminance, standard.dc_chrominance, standard.ac_luminance,
                      standard.ac_chrominance);
    } else {
      // A non-zero interval was handled above, so 0 is exact here.
      encode_sequential_scan(out, components, h, v, dc_tables, ac_tables, 0);
    }
  }
  // Must follow the scan, which reads these tables through dc_tables and ac_tables.
  release_optimized_tables(dc_built[0], dc_built[1]);
  release_optimized_tables(ac_built[0], ac_built[1]);

  // A stop at this last checkpoint still discards the whole output.
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // Closes baseline and progressive output alike; images sent to a one-pass encoder returned
  // earlier and do not reach it.
  append_eoi_marker(out);
  return out;
}

}  // namespace mavrel::codecs::jpeg
