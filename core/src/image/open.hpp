#pragma once
// The image side of file input and output: the checks of Image.open's
// arguments, format names, opening the bytes of a file as an Encoded image
// (nothing decoded), and the raster that the encoders take when an image is
// saved.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/format.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::image {

// A mode argument that is not text, kept as its text form.
struct NonTextMode {
  std::string text_form;
};
// Absent, text, or another value.
using OpenModeArg = std::variant<std::monostate, std::string, NonTextMode>;

// A formats argument that is neither a list nor a tuple of names.
struct InvalidFormats {};
// Absent, the names of a list or tuple, or another value.
using OpenFormatsArg = std::variant<std::monostate, std::vector<std::string>, InvalidFormats>;

// The mode must be absent or exactly "r": other text is ValueError "bad mode
// '{}'", another value ValueError "bad mode {}" with its text form. Then the
// formats: absent gives none, names are returned unchanged, anything else is
// TypeError "formats must be a list or tuple".
CoreResult<std::optional<std::vector<std::string>>> validate_open_args(const OpenModeArg& mode,
                                                                      OpenFormatsArg formats);

// The format of a name or file extension, ignoring ASCII case: jpg jpe jpeg
// jfif, png apng, gif, bmp, webp, tif tiff, ico cur, avif avifs. Any other
// name: UnknownFormat "Unsupported format: {}" with the name as given.
CoreResult<codecs::ImageFormat> format_from_name(std::string_view name);

// The name under which an image reports its format ("JPEG", "PNG", "GIF",
// "BMP", "WEBP", "TIFF", "ICO", "AVIF"), none when it has no format.
std::optional<std::string_view> image_format_name(const CoreImage& image);

// Opens the bytes of one image file: every listed format name is resolved
// first (the first unknown one is returned); then the bytes are moved into
// one shared buffer, the format detected, the file measured and its header
// inspected. A failure of those three steps, or a format outside the list,
// is UnidentifiedImageError "memory". An empty list refuses every file. The
// list filters; it never chooses the decoder. Nothing is decoded: the result
// is an Encoded image whose pixels are decoded once, when first needed.
CoreResult<CoreImage> open_image_from_bytes(Bytes bytes, const std::optional<std::vector<std::string>>& formats);

// The raster an encoder takes for `image`. "P" images (Indexed, Encoded with
// a P8 header, Native or Pipeline with mode "P") go out as L8 indices with
// layout P8 and their palette padded with zeros to 768 bytes (a palette the
// codecs refuse: ImageError; none at all: PaletteError "P-mode pipeline has
// no retained palette"); every other image as its stored samples with the
// colour type and layout of its storage variant, whatever its mode name: those
// samples are lent, not copied (the raster's `borrowed` view, kept alive by
// its pixel owner). Errors of computing the pixels are returned unchanged.
CoreResult<codecs::DecodedImage> prepare_save_raster(const CoreImage& image);

// The layout of the raster prepare_save_raster makes for `image`, read from
// its record without computing pixels: P8 for a "P" image, the storage
// variant of Native pixels, of an opened file's decoded raster and of a
// pipeline's own or planned mode. None where the record does not tell it (a
// pipeline whose mode cannot be planned or whose source is not stored as its
// mode stores it, float samples for one; a "P" pipeline without a palette).
std::optional<PixelLayout> planned_save_layout(const CoreImage& image);

// The refusal of a mode that a format cannot hold, checked by the save path
// before it prepares the raster. `format_name` is compared, upper-cased,
// with exactly "PNG" (modes F, CMYK) and "BMP" (modes CMYK, F, I): OsError
// "cannot write mode {} as {}". Any other name passes ("APNG" included).
CoreResult<void> check_save_mode(std::string_view format_name, std::string_view mode);

}  // namespace mavrel::image
