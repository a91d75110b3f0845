# Every dependency comes from Debian's packages (scripts/setup installs them).
if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The MinGW cross build: Debian's libraries are Linux binaries, so it has its own set.
  include(KroWindowsDeps)
  return()
endif()
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ZLIB REQUIRED)

find_package(docopt CONFIG REQUIRED)
find_package(GTest)
# The operator's window is the only Qt code; without Qt the rest still builds. A native Windows
# build that finds Qt builds `loader` as a GUI-subsystem program with its version resource.
find_package(Qt6 COMPONENTS Widgets)
find_package(msgpack CONFIG REQUIRED)   # target msgpackc-cxx (header-only, used without Boost)
find_package(RapidJSON CONFIG REQUIRED) # RapidJSON_INCLUDE_DIRS (header-only)
# The fast JSON-lines parser; without it the RapidJSON reader parses every line.
find_package(simdjson CONFIG)           # target simdjson::simdjson
# liblzma: the reference the xz tests and the fuzz target compare our decoder with.
find_package(LibLZMA REQUIRED)
