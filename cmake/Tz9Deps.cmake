set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# cJSON 1.7.15: the system package natively; for Windows the Debian source, compiled here.
if(WIN32)
  set(TZ9_CJSON_SOURCE_DIR "" CACHE PATH "Unpacked cJSON source (from scripts/fetch-cjson-source.sh)")
  if(NOT EXISTS "${TZ9_CJSON_SOURCE_DIR}/cJSON.c")
    execute_process(
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-cjson-source.sh ${PROJECT_BINARY_DIR}/deps
      OUTPUT_VARIABLE _cjson_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _cjson_rc)
    if(NOT _cjson_rc EQUAL 0)
      message(FATAL_ERROR "could not fetch the cJSON source package")
    endif()
    set(TZ9_CJSON_SOURCE_DIR "${_cjson_dir}" CACHE PATH "" FORCE)
  endif()
  add_library(tz9_cjson STATIC ${TZ9_CJSON_SOURCE_DIR}/cJSON.c)
  target_include_directories(tz9_cjson SYSTEM PUBLIC ${TZ9_CJSON_SOURCE_DIR})
  # Headers are included as <cjson/cJSON.h>, as with the Debian package.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/deps/include/cjson)
  file(COPY ${TZ9_CJSON_SOURCE_DIR}/cJSON.h DESTINATION ${PROJECT_BINARY_DIR}/deps/include/cjson)
  target_include_directories(tz9_cjson SYSTEM PUBLIC ${PROJECT_BINARY_DIR}/deps/include)
  target_compile_definitions(tz9_cjson PUBLIC CJSON_HIDE_SYMBOLS)
  set(TZ9_PLATFORM_LIBS ws2_32 setupapi advapi32)
  # Executables and the DLL carry their runtime: only system DLLs are imported.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  set(TZ9_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run.sh
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run.sh)
else()
  find_path(TZ9_CJSON_INCLUDE cjson/cJSON.h REQUIRED)
  find_library(TZ9_CJSON_LIB cjson REQUIRED)
  add_library(tz9_cjson INTERFACE)
  target_include_directories(tz9_cjson SYSTEM INTERFACE ${TZ9_CJSON_INCLUDE})
  target_link_libraries(tz9_cjson INTERFACE ${TZ9_CJSON_LIB})
  set(TZ9_PLATFORM_LIBS)
endif()
