# Writes the table of embedded WGSL programs: every file of SHADER_DIR whose
# name ends in ".wgsl", sorted by name, as (file name, text) pairs of a C++
# include file OUT. Run at build time by the core library's target, so that
# a changed program is embedded again.
file(GLOB shader_files RELATIVE "${SHADER_DIR}" "${SHADER_DIR}/*.wgsl")
list(SORT shader_files)
set(body "// Generated from core/assets/shaders at build time; do not edit.\n")
foreach(name IN LISTS shader_files)
  file(READ "${SHADER_DIR}/${name}" text)
  string(FIND "${text}" ")wgsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the text that ends an embedded program")
  endif()
  string(APPEND body "{\"${name}\", R\"wgsl(${text})wgsl\"},\n")
endforeach()
file(WRITE "${OUT}" "${body}")
