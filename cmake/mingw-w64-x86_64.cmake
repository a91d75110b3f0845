# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix), tests run
# under Wine:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The POSIX thread model is the one that has std::thread and std::mutex in libstdc++.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kro_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kro_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kro_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${kro_mingw_triplet}-windres)

# Libraries and headers only from the MinGW sysroot; programs (windres, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${kro_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static run-time libraries (libgcc, libstdc++, winpthread), so an executable needs no DLL next to it,
# neither in the field nor under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Every test runs through Wine with a prefix of its own in the build tree, so a build never touches
# the user's ~/.wine; WINEDEBUG=-all keeps Wine's own diagnostics out of the test output.
if(NOT DEFINED KRO_WINEPREFIX)
  set(KRO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()
# Wine takes the active ANSI code page from the Unix locale it runs under (the registry's Nls
# CodePage values are rewritten from it at each start, so setting ACP there does nothing):
# cs_CZ.UTF-8 gives Windows-1250, the code page of the plant's machines. The locale is compiled
# into the build tree by the tests' "wine" fixture (tests/windows/CMakeLists.txt), so no root is needed.
set(KRO_WINE_LOCPATH "${CMAKE_BINARY_DIR}/locale")
set(KRO_WINE_ENV WINEPREFIX=${KRO_WINEPREFIX} WINEDEBUG=-all LOCPATH=${KRO_WINE_LOCPATH} LC_ALL=cs_CZ.UTF-8)
# Debian's wine64 loader sits in Wine's library folder, not on PATH.
set(KRO_WINE_LOADER /usr/lib/wine/wine64)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${KRO_WINE_ENV} ${KRO_WINE_LOADER})
