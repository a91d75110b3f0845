# The build number's stamp (cmake/KroBuildNumberStamp.cmake) in a scratch folder, at build times
# fixed by SOURCE_DATE_EPOCH:
#   cmake -DSTAMP=cmake/KroBuildNumberStamp.cmake -DWORK=dir -P this
# Two builds in a row grow, also past ten builds a day and on the next day; a fresh tree starts at
# ten times the day; a number beyond 16 bits fails the build.
file(REMOVE_RECURSE ${WORK})
set(failures "")
set(release 2027-01-01)
set(day3 1798977600)  # 2027-01-03 12:00 UTC, day 2 of the release
macro(stamp epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  execute_process(COMMAND ${CMAKE_COMMAND} -DRELEASE_DATE=${release} -DDIR=${WORK} -P ${STAMP}
                  RESULT_VARIABLE rv OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(number "")
  if(rv EQUAL 0)
    file(READ ${WORK}/build_number.txt number)
    string(STRIP "${number}" number)
    file(READ ${WORK}/kro_build_number.h header)
    if(NOT header MATCHES "\n#define KRO_BUILD_NUMBER ${number}\n")
      string(APPEND failures "\n  kro_build_number.h does not define ${number}:\n${header}")
    endif()
  endif()
endmacro()
macro(expect_number expected what)
  if(NOT rv EQUAL 0 OR NOT number STREQUAL "${expected}")
    string(APPEND failures "\n  ${what}: ${number} (status ${rv}: ${err}), not ${expected}")
  endif()
endmacro()

stamp(${day3})
expect_number(20 "a fresh tree on day 2")
foreach(n RANGE 21 32)
  stamp(${day3})
  expect_number(${n} "build ${n} of day 2 in a row")
endforeach()
math(EXPR day4 "${day3} + 86400")
stamp(${day4})
expect_number(33 "the first build of day 3 after thirteen of day 2")
math(EXPR day5 "${day4} + 86400")
stamp(${day5})
expect_number(40 "the first build of day 4")

file(REMOVE_RECURSE ${WORK})
math(EXPR late "${day3} + 6552 * 86400")
stamp(${late})
if(rv EQUAL 0 OR NOT err MATCHES "build number 65540 does not fit the version resource's 16 bits")
  string(APPEND failures "\n  day 6554 (65540) did not fail the build: ${number} ${err}")
endif()

if(failures)
  message(FATAL_ERROR "the build number is wrong:${failures}")
endif()
message(STATUS "build numbers: 20 to 32 on day 2, 33 on day 3, 40 on day 4, none past 65535")
