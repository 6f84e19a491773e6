# Sanitizers apply to every target of a native build, the test framework included.
if(TZ9_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TZ9_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TZ9_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TZ9_SANITIZE must be asan, tsan or empty")
endif()
# Source paths in assertion lines are relative to the tree, whatever the build folder.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# A compiler cache with a base directory (ccache's base_dir) hands the compiler source
# paths relative to the folder it compiles in: map that form too. Called by every
# folder that compiles sources; the last matching map wins.
function(tz9_map_relative_source_paths)
  file(RELATIVE_PATH _to_tree ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  string(REGEX REPLACE "/$" "" _to_tree "${_to_tree}")
  if(_to_tree)
    add_compile_options(-fmacro-prefix-map=${_to_tree}/=)
  endif()
endfunction()
tz9_map_relative_source_paths()
# ccache leaves the prefix maps out of its hash: this definition keeps objects built
# with the relative map apart from objects cached without it.
add_compile_definitions(TZ9_RELATIVE_SOURCE_MAP=1)
# The slow-wave detector's per-sample arithmetic must never divide by zero (a phase delay
# of zero once did); elsewhere infinities and NaN are used on purpose, so only here.
if(TZ9_SANITIZE STREQUAL "asan")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/sws_detector/sws_detector.cpp
    PROPERTIES COMPILE_OPTIONS "-fsanitize=float-divide-by-zero")
endif()
