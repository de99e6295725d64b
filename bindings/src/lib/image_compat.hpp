#pragma once
// The compatibility info of an image: the values that the Python package
// presents as an image's `info` dict, as plain values. Nothing here touches
// the Python C API; `info_value_to_py` (lib/image.hpp) turns the values into
// Python objects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codecs/format.hpp"
#include "image/image.hpp"

namespace mavrel::bindings {

struct InfoEntry;

// One value of the info, of eight kinds.
struct InfoValue {
  struct IntList {
    std::vector<std::int64_t> items;
    friend bool operator==(const IntList&, const IntList&) = default;
  };
  struct FloatList {
    std::vector<double> items;
    friend bool operator==(const FloatList&, const FloatList&) = default;
  };
  struct IntTuple {
    std::vector<std::int64_t> items;
    friend bool operator==(const IntTuple&, const IntTuple&) = default;
  };
  struct Dict {
    std::vector<InfoEntry> entries;
    friend bool operator==(const Dict&, const Dict&);
  };
  // int, float, str, bytes, list of int, list of float, tuple of int, dict.
  using Value = std::variant<std::int64_t, double, std::string, image::Bytes, IntList, FloatList, IntTuple, Dict>;
  Value value;
  friend bool operator==(const InfoValue&, const InfoValue&) = default;
};

struct InfoEntry {
  std::string key;
  InfoValue value;
  friend bool operator==(const InfoEntry&, const InfoEntry&) = default;
};

inline bool operator==(const InfoValue::Dict& a, const InfoValue::Dict& b) { return a.entries == b.entries; }

using InfoList = std::vector<InfoEntry>;

// The image's compatibility info, in order: the entries of its source format
// (its own, else the one recorded in the header of the root of its lazy
// chain), its transparency, and for a lazy "LAB" image the colour profile of
// its conversion. Nothing is decoded or computed.
InfoList compatibility_info_entries(const image::CoreImage& record);

// The info the image would carry after a conversion to `target_mode`: at most
// one entry, "transparency".
InfoList converted_compatibility_info_entries(const image::CoreImage& record, std::string_view target_mode);

// The profile bytes of the last ConvertLab operation queued on a lazy record,
// else its parent's answer, up the chain while the records are lazy; none for
// a record that is not lazy.
std::optional<image::Bytes> pipeline_lab_profile(const image::CoreImage& record);

}  // namespace mavrel::bindings
