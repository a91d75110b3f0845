# The Windows version resource of an executable, stamped at every build with the build's time:
#   kro_add_version_resource(loader INTERNAL_NAME loader ORIGINAL_FILENAME loader.exe)
# The version comes from src/davirezar/version.h ("12.3"); the script cmake/KroVersionRc.cmake
# writes the .rc at build time and windres compiles it into an object linked into the target.
set(kro_version_rc_script ${CMAKE_CURRENT_LIST_DIR}/KroVersionRc.cmake)
set(KRO_COMPANY_NAME "Morvane Automation" CACHE STRING "CompanyName in the version resource")

function(kro_add_version_resource target)
  cmake_parse_arguments(arg "" "INTERNAL_NAME;ORIGINAL_FILENAME;PRODUCT_NAME" "" ${ARGN})
  if(NOT arg_INTERNAL_NAME)
    set(arg_INTERNAL_NAME loader)
  endif()
  if(NOT arg_ORIGINAL_FILENAME)
    set(arg_ORIGINAL_FILENAME ${arg_INTERNAL_NAME}.exe)
  endif()
  if(NOT arg_PRODUCT_NAME)
    set(arg_PRODUCT_NAME loader)
  endif()
  find_program(KRO_WINDRES NAMES ${CMAKE_RC_COMPILER} x86_64-w64-mingw32-windres windres REQUIRED)

  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_res.o)
  # The second output is never created, so make runs the command at every build: the resource
  # carries the time of the build, not of the last configure.
  set(always ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.always)
  add_custom_command(
    OUTPUT ${rc} ${always}
    COMMAND ${CMAKE_COMMAND}
      -DVERSION_HEADER=${PROJECT_SOURCE_DIR}/src/davirezar/version.h
      -DOUTPUT=${rc}
      -DCOMPANY_NAME=${KRO_COMPANY_NAME}
      -DINTERNAL_NAME=${arg_INTERNAL_NAME}
      -DORIGINAL_FILENAME=${arg_ORIGINAL_FILENAME}
      -DPRODUCT_NAME=${arg_PRODUCT_NAME}
      -P ${kro_version_rc_script}
    DEPENDS ${kro_version_rc_script} ${PROJECT_SOURCE_DIR}/src/davirezar/version.h
    COMMENT "Stamping the version resource of ${target}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${KRO_WINDRES} --input-format=rc --output-format=coff -i ${rc} -o ${obj}
    DEPENDS ${rc}
    VERBATIM)
  set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  target_sources(${target} PRIVATE ${obj})
endfunction()
