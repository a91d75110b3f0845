# Dependencies of the MinGW cross build (cmake/mingw-w64-x86_64.cmake). Debian packages its
# libraries as Linux binaries, so this build takes what is header-only from their headers and
# builds the rest itself:
#   fmt, spdlog        their headers, compiled once here into small static libraries
#   docopt             docopt.cpp, shipped beside its headers, compiled once here likewise
#   msgpack, RapidJSON headers
#   zlib               Debian's MinGW build (libz-mingw-w64-dev), linked statically
#   GoogleTest         Debian's sources (/usr/src/googletest), built with the cross compiler
#   LzmaDec            as in every build (cmake/KroLzmaDec.cmake): liblzma is not packaged for MinGW
#   Qt 6               not packaged for MinGW: the window is the Win32 one (src/davirezar/gui/gui_win.cpp)
set(KRO_WINDOWS_CROSS ON)

# The host's headers are reached through links in a private folder: putting /usr/include itself
# on the include path would let glibc's <stdio.h> and friends shadow MinGW's.
set(kro_win_include ${CMAKE_BINARY_DIR}/kro-host-headers)
file(MAKE_DIRECTORY ${kro_win_include})
foreach(entry docopt fmt spdlog msgpack msgpack.hpp rapidjson)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${kro_win_include}/${entry} SYMBOLIC)
endforeach()

# windows.h without min/max macros and without the old winsock.h (winsock2.h is used instead);
# Windows 10 API level, for inet_ntop and the dual-stack socket options.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/mingw_environ.h>")

find_package(Threads REQUIRED)

# fmt and spdlog compiled once from their implementation headers (cmake/mingw_fmt.cpp,
# cmake/mingw_spdlog.cpp): used header-only they cost seconds in every file that logs or formats.
# Debian's spdlog/tweakme.h already sets SPDLOG_FMT_EXTERNAL; it is repeated so the intent is here.
# fmt::fmt and spdlog::spdlog stay imported names, so krolib's exported package names them as the
# Linux build does.
add_library(kro_fmt_mingw STATIC ${CMAKE_CURRENT_LIST_DIR}/mingw_fmt.cpp)
target_include_directories(kro_fmt_mingw SYSTEM PUBLIC ${kro_win_include})
target_compile_features(kro_fmt_mingw PUBLIC cxx_std_20)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES kro_fmt_mingw)

add_library(kro_spdlog_mingw STATIC ${CMAKE_CURRENT_LIST_DIR}/mingw_spdlog.cpp)
target_compile_definitions(kro_spdlog_mingw PUBLIC SPDLOG_COMPILED_LIB=1 SPDLOG_FMT_EXTERNAL=1)
target_link_libraries(kro_spdlog_mingw PUBLIC kro_fmt_mingw Threads::Threads)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_LINK_LIBRARIES kro_spdlog_mingw)

# Debian's libdocopt-dev installs the library's one source file with its headers. `docopt` is the
# name the Linux build links.
add_library(kro_docopt_mingw STATIC ${kro_win_include}/docopt/docopt.cpp)
target_include_directories(kro_docopt_mingw SYSTEM PUBLIC ${kro_win_include})
target_compile_features(kro_docopt_mingw PUBLIC cxx_std_20)
add_library(docopt INTERFACE IMPORTED)
set_target_properties(docopt PROPERTIES INTERFACE_LINK_LIBRARIES kro_docopt_mingw)

add_library(msgpackc-cxx INTERFACE IMPORTED)
set_target_properties(msgpackc-cxx PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kro_win_include})
set(RapidJSON_INCLUDE_DIRS ${kro_win_include})

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

if(KRO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Its own CMake defines GTest::gtest, GTest::gmock and GTest::gtest_main, as find_package does.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
