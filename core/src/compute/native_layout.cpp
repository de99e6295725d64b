/*
 * Answers whether a kernel family can read a storage and mode pairing as rows of interleaved
 * bytes, and how many bytes a pixel then takes. A raster tag is first clamped to a storage class;
 * the set then selects its name lists, the class selects one list, and the mode is searched in it.
 * The tables are function-local constants, built on the first lookup and only read afterwards.
 */
#include "compute/native_layout.hpp"

#include <algorithm>
#include <initializer_list>

#include "image/modes/mode.hpp"

namespace mavrel::compute {

namespace {

using Mode = std::optional<std::string_view>;

// Gives bytes, not bands: L16 yields 2 for its single 16-bit sample. The 0 for Other never leaves
// layout_set_channels, which returns none for that class first.
constexpr std::uint32_t class_bytes(StorageClass storage) {
  switch (storage) {
    case StorageClass::L8:
      return 1;
    case StorageClass::LA8:
      return 2;
    case StorageClass::RGB8:
      return 3;
    case StorageClass::RGBA8:
      return 4;
    case StorageClass::L16:
      return 2;
    default:
      return 0;
  }
}

// The mode names one set takes for the four 8-bit classes.
struct SetNames {
  // An initializer_list only refers to its array. The arrays here last as long as the static
  // SetNames objects they initialise, so set_names can hand out references.
  std::initializer_list<std::string_view> l8;
  std::initializer_list<std::string_view> la8;
  std::initializer_list<std::string_view> rgb8;
  std::initializer_list<std::string_view> rgba8;
};

const SetNames& set_names(LayoutSet set) {
  static const SetNames strict{{"L"}, {"LA"}, {"RGB"}, {"RGBA", "RGBa", "RGBX"}};
  static const SetNames colour{{"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "RGBa", "RGBX", "CMYK"}};
  static const SetNames filter{{"1", "L"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "RGBa", "RGBX", "CMYK"}};
  static const SetNames geometry{
      {"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "RGBa", "RGBX", "CMYK", "I", "F"}};
  static const SetNames pad{{"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "RGBX", "CMYK", "I", "F"}};
  // Unlike Geometry, this set leaves out RGBX, while Pad above leaves out RGBa.
  static const SetNames spread{
      {"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "RGBa", "CMYK", "I", "F"}};
  static const SetNames resize{{"1", "L", "P"}, {"LA", "PA"}, {"RGB"}, {"RGBA", "RGBX", "RGBa", "CMYK"}};
  static const SetNames reduce{{"L"}, {"LA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK"}};
  static const SetNames rotate{{"1", "L", "P"}, {"LA", "PA"}, {"RGB"}, {"RGBA", "RGBa", "RGBX", "CMYK", "I", "F"}};
  // RGBA appears under RGB8 as well, so three-byte storage labelled "RGBA" is accepted and
  // reported as 3 channels.
  static const SetNames draw{
      {"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr", "RGBA"}, {"RGBA", "RGBa", "RGBX", "CMYK", "I", "F"}};
  static const SetNames invert{{"1", "L", "P"}, {"LA", "PA"}, {"RGB"}, {"RGBA", "CMYK"}};
  static const SetNames lut{{"1", "L", "P"}, {"LA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK"}};
  static const SetNames enhance{{"L"}, {"LA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK"}};
  static const SetNames saturation{{"L"}, {"LA"}, {"RGB"}, {"RGBA", "CMYK"}};
  static const SetNames sharpness{{"L"}, {"LA"}, {"RGB"}, {"RGBA", "RGBX", "CMYK"}};
  static const SetNames grayscale{{"L"}, {"LA"}, {"RGB", "YCbCr"}, {"RGBA", "RGBX", "RGBa", "CMYK"}};
  static const SetNames plain{{"L"}, {"LA"}, {"RGB"}, {"RGBA"}};
  switch (set) {
    case LayoutSet::Strict:
      return strict;
    case LayoutSet::Colour:
      return colour;
    case LayoutSet::Filter:
      return filter;
    case LayoutSet::Geometry:
      return geometry;
    case LayoutSet::Pad:
      return pad;
    case LayoutSet::Spread:
      return spread;
    case LayoutSet::Resize:
      return resize;
    case LayoutSet::Reduce:
      return reduce;
    case LayoutSet::Rotate:
      return rotate;
    case LayoutSet::Draw:
      return draw;
    case LayoutSet::Invert:
      return invert;
    case LayoutSet::Lut:
      return lut;
    case LayoutSet::Enhance:
      return enhance;
    case LayoutSet::Saturation:
      return saturation;
    case LayoutSet::Sharpness:
      return sharpness;
    case LayoutSet::Grayscale:
      return grayscale;
    case LayoutSet::Plain:
      return plain;
  }
  // Reached only by a value outside the enumerators.
  return strict;
}

}  // namespace

// Tags 0 to 4 must keep the numbering of StorageClass, because the value is cast directly; a tag
// of 7, for example, becomes 5, Other.
StorageClass storage_class_of(raster::DynamicTag tag) {
  const auto t = static_cast<std::uint8_t>(tag);
  return static_cast<StorageClass>(t > 5 ? 5 : t);
}

std::optional<std::uint32_t> layout_set_channels(LayoutSet set, StorageClass storage, Mode mode) {
  // L16 is settled before the table lookup because SetNames has no list for it.
  if (storage == StorageClass::L16) {
    if (set == LayoutSet::Rotate && (!mode || image::is_i16_mode(*mode))) return 2;
    return std::nullopt;
  }
  const SetNames& names = set_names(set);
  std::initializer_list<std::string_view> accepted;
  switch (storage) {
    case StorageClass::L8:
      accepted = names.l8;
      break;
    case StorageClass::LA8:
      accepted = names.la8;
      break;
    case StorageClass::RGB8:
      accepted = names.rgb8;
      break;
    case StorageClass::RGBA8:
      accepted = names.rgba8;
      break;
    default:
      return std::nullopt;
  }
  // An absent mode skips the search and is accepted. With Resize on RGB8, "RGB" passes but "HSV"
  // gives none.
  if (mode && std::find(accepted.begin(), accepted.end(), *mode) == accepted.end()) return std::nullopt;
  // The count follows the storage alone: Geometry with RGBA8 and "F" gives 4.
  return class_bytes(storage);
}

}  // namespace mavrel::compute
