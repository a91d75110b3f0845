# Dependencies of the MinGW cross build (cmake/mingw-w64-x86_64.cmake). Debian packages its
# libraries as Linux binaries, so this build takes what is header-only from their headers and
# builds the rest itself:
#   fmt, spdlog        header-only (FMT_HEADER_ONLY; spdlog without SPDLOG_COMPILED_LIB)
#   msgpack, RapidJSON, Boost (Beast's parser)   headers
#   zlib               Debian's MinGW build (libz-mingw-w64-dev), linked statically
#   GoogleTest         Debian's sources (/usr/src/googletest), built with the cross compiler
#   liblzma            not packaged for MinGW: the xz part of the record readers stays out
#   docopt, Qt 6       not packaged for MinGW: main and the window stay out (no `loader` target)
set(KRO_WINDOWS_CROSS ON)

# The host's headers are reached through links in a private folder: putting /usr/include itself
# on the include path would let glibc's <stdio.h> and friends shadow MinGW's.
set(kro_win_include ${CMAKE_BINARY_DIR}/kro-host-headers)
file(MAKE_DIRECTORY ${kro_win_include})
foreach(entry fmt spdlog msgpack msgpack.hpp rapidjson boost)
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

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kro_win_include}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# Debian's spdlog/tweakme.h already sets SPDLOG_FMT_EXTERNAL; it is repeated so the intent is here.
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kro_win_include}
  INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL=1
  INTERFACE_LINK_LIBRARIES fmt::fmt)

add_library(msgpackc-cxx INTERFACE IMPORTED)
set_target_properties(msgpackc-cxx PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kro_win_include})
set(RapidJSON_INCLUDE_DIRS ${kro_win_include})
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kro_win_include})
set(Boost_INCLUDE_DIRS ${kro_win_include})

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

if(KRO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Its own CMake defines GTest::gtest, GTest::gmock and GTest::gtest_main, as find_package does.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
