#pragma once
// Font files for the font engine's tests.
//
// Made fonts: fontengine/tests/fonts/make_test_fonts.py writes them with
// Debian's python3-fonttools (run as a program, never linked) into the folder
// that ctest passes in MAVREL_TEST_FONTS (the fixture mavrel_fontengine_fonts
// runs the script first). Run by hand:
//   /usr/bin/python3 fontengine/tests/fonts/make_test_fonts.py /tmp/fonts
//   MAVREL_TEST_FONTS=/tmp/fonts build/fontengine/mavrel_fontengine_tests
//
// System fonts: the Debian font packages that scripts/common.sh installs,
// read from /usr/share/fonts.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fontengine/error.hpp"

namespace mavrel::fontengine {
// GoogleTest prints a FontError by its display text.
inline void PrintTo(const FontError& error, std::ostream* os) { *os << error.display(); }
}  // namespace mavrel::fontengine

namespace mavrel::fontengine::testing {

inline std::vector<std::uint8_t> read_font_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read font file " << path;
    return {};
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::filesystem::path made_fonts_dir() {
  const char* dir = std::getenv("MAVREL_TEST_FONTS");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "MAVREL_TEST_FONTS is not set: run through ctest, or make the fonts with "
                     "fontengine/tests/fonts/make_test_fonts.py and point MAVREL_TEST_FONTS at them";
    return {};
  }
  return dir;
}

// A font made by make_test_fonts.py, by file name ("composite.ttf").
inline std::filesystem::path made_font_path(const std::string& name) { return made_fonts_dir() / name; }
inline std::vector<std::uint8_t> made_font(const std::string& name) { return read_font_file(made_font_path(name)); }

// A font of a Debian package, by its path under /usr/share/fonts
// ("truetype/dejavu/DejaVuSans.ttf").
inline std::filesystem::path system_font_path(const std::string& rel) {
  return std::filesystem::path("/usr/share/fonts") / rel;
}
inline std::vector<std::uint8_t> system_font(const std::string& rel) { return read_font_file(system_font_path(rel)); }

// The Type 1 fonts of xfonts-scalable (PFB files beside their AFM files, by
// stem: "c0419bt_"); none when the package is absent. make_test_fonts.py
// dumps their outlines and AFM widths with fontTools.
inline std::filesystem::path bitstream_type1_path(const std::string& name) {
  return system_font_path("X11/Type1") / name;
}

inline std::vector<std::string> bitstream_type1_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(bitstream_type1_path(""), ec)) {
    const std::string file = e.path().filename().string();
    if (file.ends_with("bt_.pfb") && std::filesystem::exists(bitstream_type1_path(e.path().stem().string() + ".afm"))) {
      names.push_back(e.path().stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A reference dump written by the same script with fontTools (tables read
// from a made or a system font), by file name ("DejaVuSans.cmap.txt").
inline std::string reference_dump(const std::string& name) {
  const std::vector<std::uint8_t> bytes = read_font_file(made_fonts_dir() / "ref" / name);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace mavrel::fontengine::testing
