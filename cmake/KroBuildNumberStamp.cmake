# Gives the build its number (see KroBuildNumber.cmake):
#   cmake -DRELEASE_DATE=2027-01-01 -DDIR=build/build_number -P KroBuildNumberStamp.cmake
# The number is ten times the days since the release's base date (UTC, SOURCE_DATE_EPOCH when
# set), or one more than the last build's (DIR/build_number.txt) when that is as large already:
# so a tree's builds grow by at least one, ten a day before they borrow from the next day, and a
# fresh tree starts at the day's number. It has to fit the version resource's 16-bit field.
foreach(var RELEASE_DATE DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "KroBuildNumberStamp.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "release date ${RELEASE_DATE} is not YYYY-MM-DD")
endif()

# Days since 1970-01-01 of a date of the Gregorian calendar (from year 1970 on).
set(y ${CMAKE_MATCH_1})
math(EXPR m "1${CMAKE_MATCH_2} - 100")
math(EXPR d "1${CMAKE_MATCH_3} - 100")
if(m LESS_EQUAL 2)
  math(EXPR y "${y} - 1")
  math(EXPR m "${m} + 9")
else()
  math(EXPR m "${m} - 3")
endif()
math(EXPR era "${y} / 400")
math(EXPR yoe "${y} - ${era} * 400")
math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
math(EXPR base_day "${era} * 146097 + ${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy} - 719468")

string(TIMESTAMP now "%s" UTC)
math(EXPR days "${now} / 86400 - ${base_day}")
if(days LESS 0)
  set(days 0)
endif()
math(EXPR number "${days} * 10")

set(state ${DIR}/build_number.txt)
if(EXISTS ${state})
  file(READ ${state} last)
  string(STRIP "${last}" last)
  if(last MATCHES "^[0-9]+$" AND NOT last LESS number)
    math(EXPR number "${last} + 1")
  endif()
endif()
if(number GREATER 65535)
  message(FATAL_ERROR "build number ${number} does not fit the version resource's 16 bits: "
                      "move KRO_RELEASE_DATE (CMakeLists.txt) to the release's date")
endif()

file(MAKE_DIRECTORY ${DIR})
file(WRITE ${DIR}/kro_build_number.h.tmp "// Written by cmake/KroBuildNumberStamp.cmake at each build; do not edit.
#define KRO_BUILD_NUMBER ${number}
")
file(RENAME ${DIR}/kro_build_number.h.tmp ${DIR}/kro_build_number.h)
file(WRITE ${state}.tmp "${number}\n")
file(RENAME ${state}.tmp ${state})
message(STATUS "build number ${number}")
