#pragma once
// The WGSL programs embedded in the library: one table of (file name, text)
// pairs, generated at build time from the files under core/assets/shaders,
// sorted by file name. The operation registry reads the public programs
// from it, the GPU back end its internal variants.
#include <span>
#include <string_view>

namespace mavrel::compute {

struct EmbeddedShader {
  std::string_view file;    // "invert.wgsl"
  std::string_view source;  // the complete program text
};

// Every embedded program, sorted by file name.
std::span<const EmbeddedShader> embedded_shaders();

// The text of the embedded program `file` ("invert.wgsl"); empty when no
// such program is embedded.
std::string_view embedded_wgsl_source(std::string_view file);

}  // namespace mavrel::compute
