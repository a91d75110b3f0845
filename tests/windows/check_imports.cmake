# What an executable needs at run time, as the MinGW tools read it (objdump -p): the graphical
# subsystem (the console one with -DCONSOLE=ON), and no DLL but those every Windows has, so that
# the one file runs as it is copied.
#   cmake -DEXE=loader.exe -DOBJDUMP=x86_64-w64-mingw32-objdump -P this
# A DLL of the compiler's run time (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) or any other
# shipped one fails the check.
cmake_minimum_required(VERSION 3.25)
set(system_dlls advapi32 bcrypt comctl32 comdlg32 gdi32 kernel32 msvcrt ole32 oleaut32 shell32 shlwapi
    user32 version windowscodecs ws2_32)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rv ERROR_VARIABLE err)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "objdump cannot read ${EXE}: ${err}")
endif()

if(CONSOLE)
  if(NOT dump MATCHES "\nSubsystem[ \t]+0*3[ \t]+\\(Windows CUI\\)")
    message(FATAL_ERROR "${EXE} is not built for the console subsystem")
  endif()
elseif(NOT dump MATCHES "\nSubsystem[ \t]+0*2[ \t]+\\(Windows GUI\\)")
  message(FATAL_ERROR "${EXE} is not built for the graphical subsystem")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no imported DLL found in ${EXE}: objdump's output changed?")
endif()
set(imported "")
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: ([^ \t\r]+).*" "\\1" dll "${line}")
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" stem "${dll}")
  list(APPEND imported ${dll})
  if(NOT stem IN_LIST system_dlls)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} needs DLLs that Windows does not have: ${foreign} (all: ${imported})")
endif()
message(STATUS "${EXE} imports only system DLLs: ${imported}")
