# Platform code is chosen by file name, never by #ifdef in the logic:
#   *_win.cpp   Windows only      *_posix.cpp   Linux (POSIX) only
# The first folder is searched flat (the top-level units), the others recursively.
if(WIN32)
  set(TZ9_OTHER_PLATFORM_SUFFIX "_posix\\.(c|cpp)$")
else()
  set(TZ9_OTHER_PLATFORM_SUFFIX "_win\\.(c|cpp)$")
endif()

function(tz9_collect_sources out top)
  file(GLOB _files CONFIGURE_DEPENDS ${top}/*.cpp ${top}/*.c)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE _sub CONFIGURE_DEPENDS ${top}/${dir}/*.cpp ${top}/${dir}/*.c)
    list(APPEND _files ${_sub})
  endforeach()
  list(FILTER _files EXCLUDE REGEX "${TZ9_OTHER_PLATFORM_SUFFIX}")
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
