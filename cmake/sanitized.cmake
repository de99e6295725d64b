# Instrumented copies of the component libraries, for the decoder fuzzing
# and the tests that rely on AddressSanitizer and UndefinedBehaviorSanitizer.
#
# mavrel_sanitized_library(<target>) defines <target>_asan: the same static
# library from the same sources, include directories and definitions, built
# and linked with the sanitizers, over the _asan copies of its mavrel_*
# dependencies (made first where missing) and its other dependencies as they
# are. A new source file of the component is in its copy too.
#
# The copies are compiled at -O1 with line tables only (-g1): sanitizer
# reports keep their file and line, and the copies cost about 60% of what
# -O2 -g would, which is most of the fuzz step's share of a CI build.
set(MAVREL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(MAVREL_SANITIZE_COMPILE_FLAGS ${MAVREL_SANITIZE_FLAGS} -O1 -g1)

function(mavrel_sanitized_library target)
  if(TARGET ${target}_asan)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(abs_srcs)
  foreach(s IN LISTS srcs)
    if(NOT IS_ABSOLUTE "${s}")
      set(s "${src_dir}/${s}")
    endif()
    list(APPEND abs_srcs "${s}")
  endforeach()
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  set(asan_deps)
  foreach(d IN LISTS deps)
    if(d MATCHES "^mavrel_")
      mavrel_sanitized_library(${d})
      list(APPEND asan_deps ${d}_asan)
    elseif(d)
      list(APPEND asan_deps ${d})
    endif()
  endforeach()

  add_library(${target}_asan STATIC EXCLUDE_FROM_ALL ${abs_srcs})
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(${target}_asan PUBLIC ${includes})
  foreach(prop COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${target} ${prop})
    if(value)
      set_property(TARGET ${target}_asan PROPERTY ${prop} ${value})
    endif()
  endforeach()
  target_compile_options(${target}_asan PRIVATE ${MAVREL_SANITIZE_COMPILE_FLAGS})
  target_link_options(${target}_asan PUBLIC ${MAVREL_SANITIZE_FLAGS})
  target_link_libraries(${target}_asan PUBLIC ${asan_deps})
endfunction()
