# Writes the table of embedded WGSL programs: every file of SHADER_DIR whose
# name ends in ".wgsl", sorted by name, as (file name, text) pairs of a C++
# include file OUT. A line "// include: NAME" of a program is replaced by the
# text of SHADER_DIR/include/NAME (code several programs share; those files
# are not programs of their own). Run at build time by the core library's
# target, so that a changed program or shared text is embedded again.
file(GLOB shader_files RELATIVE "${SHADER_DIR}" "${SHADER_DIR}/*.wgsl")
list(SORT shader_files)
set(body "// Generated from core/assets/shaders at build time; do not edit.\n")
foreach(name IN LISTS shader_files)
  file(READ "${SHADER_DIR}/${name}" text)
  string(REGEX MATCHALL "// include: [A-Za-z0-9_.]+\n" includes "${text}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "// include: ([A-Za-z0-9_.]+)\n" "\\1" part "${line}")
    if(NOT EXISTS "${SHADER_DIR}/include/${part}")
      message(FATAL_ERROR "${name} includes ${part}, which is not in ${SHADER_DIR}/include")
    endif()
    file(READ "${SHADER_DIR}/include/${part}" shared)
    string(REPLACE "${line}" "${shared}" text "${text}")
  endforeach()
  string(FIND "${text}" ")wgsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the text that ends an embedded program")
  endif()
  string(APPEND body "{\"${name}\", R\"wgsl(${text})wgsl\"},\n")
endforeach()
file(WRITE "${OUT}" "${body}")
