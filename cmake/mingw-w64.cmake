# Cross-compiling the Windows DLL and its tests with mingw-w64 (posix thread model:
# the win32 model has no std::mutex). Tests run under Wine through the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TZ9_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TZ9_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TZ9_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TZ9_MINGW}-windres)
set(CMAKE_OBJDUMP ${TZ9_MINGW}-objdump CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${TZ9_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
