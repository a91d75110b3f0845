# The Windows version resource of an executable, with the build's number (KroBuildNumber) and the
# loader's icon:
#   kro_add_version_resource(loader INTERNAL_NAME loader ORIGINAL_FILENAME loader.exe)
# The version is the project's ("12.3"); the script cmake/KroVersionRc.cmake writes the .rc
# whenever the build number changes, and windres compiles it into an object linked into the
# target.
set(kro_version_rc_script ${CMAKE_CURRENT_LIST_DIR}/KroVersionRc.cmake)
set(KRO_COMPANY_NAME "Morvane Automation" CACHE STRING "CompanyName in the version resource")
# The Windows package's Add/Remove Programs entry (packaging/windows/make-msi): where the plant's
# administrators find help, and whom they ask. A plant's or maker's build sets its own.
set(KRO_HELP_LINK "https://morvane.example/loader" CACHE STRING "Help link of the Windows package's Add/Remove Programs entry")
set(KRO_CONTACT "Morvane Automation, loader support" CACHE STRING "Contact of the Windows package's Add/Remove Programs entry")
set(KRO_ICON ${PROJECT_SOURCE_DIR}/src/davirezar/loader.ico)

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
  add_custom_command(
    OUTPUT ${rc}
    COMMAND ${CMAKE_COMMAND}
      -DVERSION=${PROJECT_VERSION}
      -DBUILD_NUMBER_FILE=${KRO_BUILD_NUMBER_FILE}
      -DICON=${KRO_ICON}
      -DOUTPUT=${rc}
      -DCOMPANY_NAME=${KRO_COMPANY_NAME}
      -DINTERNAL_NAME=${arg_INTERNAL_NAME}
      -DORIGINAL_FILENAME=${arg_ORIGINAL_FILENAME}
      -DPRODUCT_NAME=${arg_PRODUCT_NAME}
      -P ${kro_version_rc_script}
    DEPENDS ${kro_version_rc_script} ${KRO_BUILD_NUMBER_FILE} kro_build_number
    COMMENT "Stamping the version resource of ${target}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${KRO_WINDRES} --input-format=rc --output-format=coff -i ${rc} -o ${obj}
    DEPENDS ${rc} ${KRO_ICON}
    VERBATIM)
  set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  target_sources(${target} PRIVATE ${obj})
  add_dependencies(${target} kro_build_number)
endfunction()
