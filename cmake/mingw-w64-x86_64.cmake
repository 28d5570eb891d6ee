# Cross-compiles the Windows x64 executable with mingw-w64 on Debian:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 one has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime and winpthreads go inside the executable, so it needs only DLLs that
# every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Boost is header-only here and its headers are the host's. Handing the cross compiler
# /usr/include itself would let Linux's C library headers shadow mingw's, so it gets a
# folder holding nothing but a link to boost/.
get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _in_try_compile)
    set(_boost_only "${CMAKE_BINARY_DIR}/boost-headers")
    if(NOT EXISTS "${_boost_only}/boost/version.hpp")
        file(MAKE_DIRECTORY "${_boost_only}")
        file(CREATE_LINK /usr/include/boost "${_boost_only}/boost" SYMBOLIC)
    endif()
    # The module search reads the version from the headers; the host's CMake package
    # would describe the host's libraries.
    set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
    set(Boost_INCLUDE_DIR "${_boost_only}" CACHE PATH "")
endif()

# ctest runs the Windows programs built here under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
