# The build number: one per build, taken by both executables and their version resources, and
# from loader.exe's resource by the Windows package. The target kro_build_number runs at every
# build (cmake/KroBuildNumberStamp.cmake) and writes, in KRO_BUILD_NUMBER_DIR,
#   build_number.txt      the number, which the next build's number exceeds
#   kro_build_number.h    KRO_BUILD_NUMBER, for the entries
# Targets that carry the number depend on kro_build_number. A build is one goal of the build tool:
# `cmake --build --target a b` in a Makefile tree builds a and b one after the other, each with a
# number of its own, so what has to share a number is built through one target that depends on
# them all (windows_package_programs).
set(KRO_BUILD_NUMBER_DIR ${CMAKE_BINARY_DIR}/build_number)
set(KRO_BUILD_NUMBER_FILE ${KRO_BUILD_NUMBER_DIR}/build_number.txt)
add_custom_target(kro_build_number
  COMMAND ${CMAKE_COMMAND} -DRELEASE_DATE=${KRO_RELEASE_DATE} -DDIR=${KRO_BUILD_NUMBER_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/KroBuildNumberStamp.cmake
  BYPRODUCTS ${KRO_BUILD_NUMBER_FILE} ${KRO_BUILD_NUMBER_DIR}/kro_build_number.h
  COMMENT "Stamping the build number"
  VERBATIM)
