# CMake toolchain file: 64-bit Windows programs with Debian's MinGW-w64 (the
# posix thread model, for C++ threads), run under Wine when CMake or CTest
# needs to run one.
#
# KEL_WIN_DEPS (a cache variable or the environment) is the prefix that holds
# the Windows libraries, as scripts/build-windows.sh builds them; libraries,
# headers, CMake packages and pkg-config files are looked up there and in the
# MinGW-w64 sysroot only, never in the build machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KEL_MINGW_TRIPLET}-windres)

if(NOT KEL_WIN_DEPS AND DEFINED ENV{KEL_WIN_DEPS})
  set(KEL_WIN_DEPS $ENV{KEL_WIN_DEPS})
endif()
set(KEL_WIN_DEPS "${KEL_WIN_DEPS}" CACHE PATH "Prefix of the Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEL_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH ${KEL_WIN_DEPS} /usr/${KEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KEL_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(KEL_WINE NAMES wine wine64)
if(KEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEL_WINE})
endif()
