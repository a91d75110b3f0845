# The LZMA decoder of the xz record readers, for every build: LzmaDec.c of the public-domain LZMA
# SDK (9.22), as Debian's lzma-dev installs it beside its header in /usr/include/lzma. Compiled
# from there into a small static library; the chunks, containers and checks around it are krolib's
# own (src/krolib/records/xz_decoder.cpp). liblzma serves the tests on Linux as the reference only.
set(kro_lzma_sdk /usr/include/lzma)
if(NOT EXISTS ${kro_lzma_sdk}/LzmaDec.c)
  message(FATAL_ERROR "${kro_lzma_sdk}/LzmaDec.c is missing: run scripts/setup (Debian package lzma-dev)")
endif()
enable_language(C)

# krolib includes <lzma/LzmaDec.h>. The cross build may not put /usr/include on its path (glibc's
# headers would shadow MinGW's), so the folder is reached through a link in a private one.
set(kro_lzma_include ${CMAKE_BINARY_DIR}/kro-lzma-sdk)
file(MAKE_DIRECTORY ${kro_lzma_include})
file(CREATE_LINK ${kro_lzma_sdk} ${kro_lzma_include}/lzma SYMBOLIC)

add_library(kro_lzmadec STATIC ${kro_lzma_sdk}/LzmaDec.c)
target_include_directories(kro_lzmadec SYSTEM INTERFACE $<BUILD_INTERFACE:${kro_lzma_include}>)
# Not our source: built without our warning flags, and position-independent so that it can join
# krolib wherever krolib goes.
set_target_properties(kro_lzmadec PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
# Optimised in every build, the debug and sanitizer builds too: it is the decoder's inner loop, and
# at -O0 the xz tests would spend seconds in it.
target_compile_options(kro_lzmadec PRIVATE -O2)
# Installed beside krolib, since the static krolib needs it at link time.
include(GNUInstallDirs)
install(TARGETS kro_lzmadec EXPORT krolibTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
