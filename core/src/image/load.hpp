#pragma once
// Loading in place: the one transition of an image record from a lazy or
// opened form to the concrete form of its pixels, and the concrete record
// built from decoded pixels.
#include <optional>

#include "codecs/format.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::image {

// Replaces an Encoded or Pipeline record by the concrete form of its pixels;
// Native and Indexed records are left as they are.
// - Encoded: the pixels are computed (decoded) and the record becomes
//   `from_decoded_pixels` of them with its format, header record and EXIF
//   block (kept only when non-empty).
// - Pipeline whose mode is "P": an Indexed record of the computed pixels as
//   8-bit grey indices, with the pipeline's palette and alpha table, the EXIF
//   block and header record of its parent chain, a fresh cache and its
//   format. Without a palette: PaletteError "P-mode pipeline has no retained
//   palette".
// - any other Pipeline: a Native record of the computed pixels (shared) with
//   the pipeline's mode, palette and alpha table, the parent chain's EXIF
//   block and header record, its format and the pixels' layout.
// On any error the record is left unchanged.
CoreResult<void> load_in_place(CoreImage& image);

// The concrete record of decoded pixels.
// - No header record: Native, no mode, no palette, the EXIF block, the
//   pixels, the format and the pixels' layout.
// - A header with layout P8: Indexed with the pixels as 8-bit grey indices,
//   the recorded colour table cut or zero-padded to exactly 768 bytes, a copy
//   of the recorded alpha table, the EXIF block, the header, a fresh cache and
//   the format. A header without palette: PaletteError "decoded P-mode image
//   has no retained palette".
// - Any other header: Native whose mode is "1" for L1, "CMYK" for Cmyk8, "F"
//   for F32, "I" for I32 and none otherwise, with the EXIF block, the header,
//   the pixels, the format and the header's layout.
CoreResult<CoreImage> from_decoded_pixels(SharedPixels pixels, std::optional<codecs::ImageFormat> format,
                                          std::optional<CoreImageInfo> info, std::optional<Bytes> exif);

}  // namespace mavrel::image
