// Forced into every C++ file of the MinGW build (cmake/KroWindowsDeps.cmake). MinGW's <stdlib.h>
// defines `environ` as a macro for its C run-time's _environ, which breaks any member or
// variable of that name (the CGI-style request environment, for one). Including <stdlib.h> here
// first and dropping the macro keeps the name free; its include guard keeps the macro from
// coming back. Nothing of ours reads the process environment through `environ` on Windows.
#pragma once

#include <stdlib.h>

#undef environ
