# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (the POSIX
# threads flavour, which C++ threads and std::expected's headers expect).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine, both for CTest and for test discovery,
# through a wrapper that keeps Wine's own processes off CTest's pipes.
find_program(UDC_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(UDC_WINE)
  set(UDC_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../wine-run")
  cmake_path(NORMAL_PATH UDC_WINE_RUN)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${UDC_WINE_RUN};${UDC_WINE}")
endif()
