# The version resource of EXE as the MinGW tools read it back (windres -i EXE -O rc), field by
# field:
#   cmake -DEXE=gui_logger.exe -DWINDRES=x86_64-w64-mingw32-windres -DCOMPANY_NAME=...
#         -DBUILD_NUMBER_FILE=build_number.txt -P this
# windres leaves out numeric fields whose value is 0 (FILEFLAGS, FILESUBTYPE, the file date), so
# such a field counts as 0 when it is absent and as wrong when it is there with another value.
execute_process(COMMAND ${WINDRES} -i ${EXE} -O rc OUTPUT_VARIABLE rc RESULT_VARIABLE rv
                ERROR_VARIABLE err)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "windres cannot read ${EXE}: ${err}")
endif()

set(failures "")
macro(expect what regex)
  if(NOT rc MATCHES "${regex}")
    string(APPEND failures "\n  ${what}: no match for ${regex}")
  endif()
endmacro()
macro(expect_absent_or_zero field)
  if(rc MATCHES "\n ${field} ([^\n]*)" AND NOT CMAKE_MATCH_1 MATCHES "^(0x0|0)(, 0)*$")
    string(APPEND failures "\n  ${field} is ${CMAKE_MATCH_1}, not 0")
  endif()
endmacro()

# The build's one number, which every executable of the build carries.
file(READ ${BUILD_NUMBER_FILE} built)
string(STRIP "${built}" built)
if(NOT rc MATCHES "VALUE \"FileVersion\", \"12,3,0,([0-9]+)\"")
  message(FATAL_ERROR "no FileVersion 12,3,0,N in:\n${rc}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL built)
  string(APPEND failures "\n  FileVersion's build ${CMAKE_MATCH_1} is not the build's number ${built}")
endif()

expect("file version" "\n FILEVERSION 12, 3, 0, ${built}\n")
expect("product version" "\n PRODUCTVERSION 12, 3, 0, ${built}\n")
expect("flags mask" "\n FILEFLAGSMASK 0x3f\n")
expect_absent_or_zero(FILEFLAGS)
expect("operating system" "\n FILEOS 0x40004\n")
expect("file type" "\n FILETYPE 0x1\n")
expect_absent_or_zero(FILESUBTYPE)
expect_absent_or_zero(FILEDATE)
expect("string table" "BLOCK \"040904B0\"")
expect("CompanyName" "VALUE \"CompanyName\", \"${COMPANY_NAME}\"\n")
# INTERNAL_NAME: the executable's stem, "loader" unless given (loader-check.exe).
if(NOT INTERNAL_NAME)
  set(INTERNAL_NAME loader)
endif()
expect("FileDescription" "VALUE \"FileDescription\", \"${INTERNAL_NAME} 12\\.3\\.0\\.${built}\"\n")
expect("InternalName" "VALUE \"InternalName\", \"${INTERNAL_NAME}\"\n")
expect("OriginalFilename" "VALUE \"OriginalFilename\", \"${INTERNAL_NAME}.exe\"\n")
expect("ProductName" "VALUE \"ProductName\", \"loader\"\n")
expect("ProductVersion" "VALUE \"ProductVersion\", \"12\\.3\\.0\\.${built}\"\n")
expect("translation" "VALUE \"Translation\", 0x409, 1200\n")

if(failures)
  message(FATAL_ERROR "version resource of ${EXE} is wrong:${failures}\n--- windres says:\n${rc}")
endif()
message(STATUS "version resource of ${EXE}: 12.3.0.${built}")
