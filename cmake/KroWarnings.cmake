# One place for the compiler warnings of every target of the project.
function(kro_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
    if(KRO_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
    return()
  endif()
  target_compile_options(${target} PRIVATE
    -Wall                 # the common set
    -Wextra               # and the less common but still useful ones
    -Wpedantic            # no compiler extensions by accident
    -Wshadow              # a local hiding another name is almost always a slip
    -Wnon-virtual-dtor    # a class with virtual functions needs a virtual destructor
    -Wold-style-cast      # casts say what they do
    -Wcast-align          # misaligned access is undefined on some targets
    -Woverloaded-virtual  # an overload hiding a virtual is rarely meant
    -Wnull-dereference    # what the optimiser proves null
    -Wdouble-promotion    # float silently widened to double
    -Wformat=2            # printf-style format checks, including non-literal formats
    -Wimplicit-fallthrough  # a switch case that falls through says so with [[fallthrough]]
    -Wmisleading-indentation
  )
  if(KRO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12's flow warnings misfire on std::variant and std::optional under the sanitizers'
    # instrumentation; they stay warnings there, and errors everywhere else.
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized
                                               -Wno-error=null-dereference)
    endif()
  endif()
endfunction()
