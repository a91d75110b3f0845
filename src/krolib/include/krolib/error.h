// The one error hierarchy of krolib. Every error the library raises derives from `Error`, so
// callers and tests tell kinds apart by type rather than by parsing the message. An error that
// comes from the operating system carries its error code (errno, or GetLastError on Windows).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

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

// Where in a file of lines an error lies, beside its kind: the errors of the INI reader at one
// line of a file derive from this and from their kind (ValueError, DecodeError ...), so that a
// caller that names the file and the line itself (loader-check) takes them and the bare reason by
// type, never from the message. Their what() is `located()`.
class LineError {
 public:
  const std::string& source() const noexcept { return _source; }
  // Counted from 1; 0 when the error lies in no file (add_section of a present name).
  std::size_t line() const noexcept { return _line; }
  const std::string& reason() const noexcept { return _reason; }
  // The message: "{source}: line {line}: {reason}", or the reason when the line is 0.
  std::string located() const;

 protected:
  LineError(std::string source, std::size_t line, std::string reason)
      : _source(std::move(source)), _line(line), _reason(std::move(reason)) {}
  ~LineError() = default;
  LineError(const LineError&) = default;
  LineError& operator=(const LineError&) = default;

 private:
  std::string _source;
  std::size_t _line;
  std::string _reason;
};

}  // namespace krolib
