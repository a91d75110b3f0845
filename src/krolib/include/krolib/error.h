// The one error hierarchy of krolib. Every error the library raises derives from `Error`, so
// callers and tests tell kinds apart by type rather than by parsing the message. An error that
// comes from the operating system carries its error code (errno, or GetLastError on Windows).
#pragma once

#include <stdexcept>
#include <string>

namespace krolib {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  Error(const std::string& msg, int os_error);
  // 0 when the error did not come from the operating system.
  int os_error() const noexcept { return _os_error; }

 private:
  int _os_error = 0;
};

// A file or directory operation of the platform failed.
class OsError : public Error {
 public:
  using Error::Error;
};

// A value that does not convert (a number that does not parse, undecodable bytes).
class ValueError : public Error {
 public:
  using Error::Error;
};

// A key, section or field that was asked for and is not there.
class LookupError : public Error {
 public:
  using Error::Error;
};

// An operation called in a state that does not allow it.
class StateError : public Error {
 public:
  using Error::Error;
};

}  // namespace krolib
