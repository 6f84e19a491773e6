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
# The slow-wave detector's per-sample arithmetic must never divide by zero (a phase delay
# of zero once did); elsewhere infinities and NaN are used on purpose, so only here.
if(TZ9_SANITIZE STREQUAL "asan")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/sws_detector/sws_detector.cpp
    PROPERTIES COMPILE_OPTIONS "-fsanitize=float-divide-by-zero")
endif()
