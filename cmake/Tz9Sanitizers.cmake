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
