# Writes a version resource script (.rc); run at build time by kro_add_version_resource:
#   cmake -DVERSION_HEADER=version.h -DOUTPUT=x.rc -DCOMPANY_NAME=... -DINTERNAL_NAME=loader
#         -DORIGINAL_FILENAME=loader.exe -DPRODUCT_NAME=loader -P KroVersionRc.cmake
# The version "12.3" becomes four parts 12,3,0,N with N the build time in seconds since the Unix
# epoch (SOURCE_DATE_EPOCH when set, for reproducible builds). Each numeric field holds 16 bits,
# so the fourth gets N modulo 65536, while the text fields carry the whole "12,3,0,N".
foreach(var VERSION_HEADER OUTPUT COMPANY_NAME INTERNAL_NAME ORIGINAL_FILENAME PRODUCT_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "KroVersionRc.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS ${VERSION_HEADER} version_line REGEX "version = \"[0-9.]+\"")
if(NOT version_line MATCHES "version = \"([0-9.]+)\"")
  message(FATAL_ERROR "no version string in ${VERSION_HEADER}")
endif()
string(REPLACE "." ";" parts "${CMAKE_MATCH_1}")
list(LENGTH parts n)
while(n LESS 4)
  list(APPEND parts 0)
  math(EXPR n "${n} + 1")
endwhile()
list(SUBLIST parts 0 3 parts)

string(TIMESTAMP build_time "%s" UTC)
math(EXPR build_time_16 "${build_time} % 65536")
list(JOIN parts "," head)
set(numeric "${head},${build_time_16}")
set(text "${head},${build_time}")

file(WRITE ${OUTPUT}.tmp "// Generated at build time by cmake/KroVersionRc.cmake; do not edit.
#include <winver.h>

VS_VERSION_INFO VERSIONINFO
FILEVERSION ${numeric}
PRODUCTVERSION ${numeric}
FILEFLAGSMASK 0x3fL
FILEFLAGS 0x0L
FILEOS 0x40004L
FILETYPE 0x1L
FILESUBTYPE 0x0L
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904B0\"
    BEGIN
      VALUE \"CompanyName\", \"${COMPANY_NAME}\"
      VALUE \"FileDescription\", \"\"
      VALUE \"FileVersion\", \"${text}\"
      VALUE \"InternalName\", \"${INTERNAL_NAME}\"
      VALUE \"OriginalFilename\", \"${ORIGINAL_FILENAME}\"
      VALUE \"ProductName\", \"${PRODUCT_NAME}\"
      VALUE \"ProductVersion\", \"${text}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
