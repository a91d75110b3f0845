# Writes a version resource script (.rc); run at build time by kro_add_version_resource:
#   cmake -DVERSION=12.3 -DBUILD_NUMBER_FILE=build_number.txt -DICON=loader.ico -DOUTPUT=x.rc
#         -DCOMPANY_NAME=... -DINTERNAL_NAME=loader -DORIGINAL_FILENAME=loader.exe
#         -DPRODUCT_NAME=loader -P KroVersionRc.cmake
# The version "12.3" becomes four parts 12,3,0,N with N the build's number (KroBuildNumber.cmake),
# which fits the numeric fields' 16 bits, so that every field shows the same N: FileVersion
# "12,3,0,N", ProductVersion "12.3.0.N" as the package's version reads, and FileDescription the
# program's name and that version (what Task Manager and the file's properties show).
foreach(var VERSION BUILD_NUMBER_FILE ICON OUTPUT COMPANY_NAME INTERNAL_NAME ORIGINAL_FILENAME PRODUCT_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "KroVersionRc.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "." ";" parts "${VERSION}")
list(LENGTH parts n)
while(n LESS 4)
  list(APPEND parts 0)
  math(EXPR n "${n} + 1")
endwhile()
list(SUBLIST parts 0 3 parts)

file(READ ${BUILD_NUMBER_FILE} build)
string(STRIP "${build}" build)
if(NOT build MATCHES "^[0-9]+$" OR build GREATER 65535)
  message(FATAL_ERROR "${BUILD_NUMBER_FILE}: ${build} is no 16-bit build number")
endif()
list(JOIN parts "," head)
list(JOIN parts "." dotted)
set(numeric "${head},${build}")
set(product_version "${dotted}.${build}")

file(WRITE ${OUTPUT}.tmp "// Generated at build time by cmake/KroVersionRc.cmake; do not edit.
#include <winver.h>

1 ICON \"${ICON}\"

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
      VALUE \"FileDescription\", \"${INTERNAL_NAME} ${product_version}\"
      VALUE \"FileVersion\", \"${numeric}\"
      VALUE \"InternalName\", \"${INTERNAL_NAME}\"
      VALUE \"OriginalFilename\", \"${ORIGINAL_FILENAME}\"
      VALUE \"ProductName\", \"${PRODUCT_NAME}\"
      VALUE \"ProductVersion\", \"${product_version}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
