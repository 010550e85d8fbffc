# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 compilers, their POSIX thread
# model (g++-mingw-w64-x86-64-posix): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# With Qt for Windows (an unpacked qt6-mingw/ folder) the whole program is built:
#   -DDOWNLOAD_QT_WINDOWS=<dir>/qt6-mingw -DQT_HOST_PATH=/usr
#   -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
# Without it, the core and its tests alone (-DDOWNLOAD_CORE_ONLY=ON).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Headers and libraries from the MinGW tree only; programs (the build's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOWNLOAD_QT_WINDOWS)
if(DOWNLOAD_QT_WINDOWS)
    list(APPEND CMAKE_FIND_ROOT_PATH ${DOWNLOAD_QT_WINDOWS})
    list(APPEND CMAKE_PREFIX_PATH ${DOWNLOAD_QT_WINDOWS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What runs the built programs here, for ctest and try_run.
find_program(WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
if(WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
