/*
 * Compiles the generated shader list into one constant array and finds a program by binary search
 * on its file name, so an unsorted list would make lookups miss programs that are present.
 */
#include "compute/engine/shader_table.hpp"

#include <algorithm>

namespace mavrel::compute {

namespace {

constexpr EmbeddedShader EMBEDDED[] = {
#include "embedded_shaders.inc"
};

}  // namespace

std::span<const EmbeddedShader> embedded_shaders() { return EMBEDDED; }

std::string_view embedded_wgsl_source(std::string_view file) {
  const auto it = std::lower_bound(std::begin(EMBEDDED), std::end(EMBEDDED), file,
                                   [](const EmbeddedShader& s, std::string_view f) { return s.file < f; });
  if (it == std::end(EMBEDDED) || it->file != file) return {};
  return it->source;
}

}  // namespace mavrel::compute
