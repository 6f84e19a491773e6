# Platform code is chosen by file name, never by #ifdef in the logic:
#   *_win.cpp   Windows only      *_posix.cpp   Linux (POSIX) only
# The first folder is searched flat (the top-level units), the others recursively.
function(tz9_collect_sources out top)
  file(GLOB _files CONFIGURE_DEPENDS ${top}/*.cpp ${top}/*.c)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE _sub CONFIGURE_DEPENDS ${top}/${dir}/*.cpp ${top}/${dir}/*.c)
    list(APPEND _files ${_sub})
  endforeach()
  if(WIN32)
    list(FILTER _files EXCLUDE REGEX "_posix\\.(c|cpp)$")
  else()
    list(FILTER _files EXCLUDE REGEX "_win\\.(c|cpp)$")
  endif()
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
