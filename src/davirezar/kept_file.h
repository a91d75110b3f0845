// A file the supervisor keeps from one run to the next (the launch record, the start-up history),
// with the one routine for its life that its owner calls: whether anything is there, setting a
// damaged one aside as "{fn}.damaged", one WARNING at the most for all that goes wrong with it,
// and rewriting it whole by write-then-rename, so that a reader never sees half of it. The owner
// reads it, bounded, itself. Nothing here throws but std::bad_alloc: what fails is warned of.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace davirezar {

class KeptFile {
 public:
  // `what` begins every warning: "launch record", "run history".
  KeptFile(std::string fn, std::string what) : _fn(std::move(fn)), _what(std::move(what)) {}

  const std::string& fn() const noexcept { return _fn; }
  // Anything at the path, a dangling link included.
  bool exists() const;
  // "{what} {fn} cannot be read ({reason}), set aside as {fn}.damaged" (or why it could not be).
  void set_aside(const std::string& reason);
  // `text` as the whole file, its folder made when missing. "{what} {fn} cannot be {verb}: ..."
  // when that fails. `text_mode`: the platform's line ends, as an appending writer writes them.
  bool rewrite(std::string_view text, bool text_mode = false, std::string_view verb = "written");
  // No file at all; "{what} {fn} cannot be written: ..." when it stays.
  bool remove();
  // The first message alone reaches the log: one broken file is one WARNING, not one a change.
  void warn_once(const std::string& message);

 private:
  const std::string _fn;
  const std::string _what;
  // Used by its owner's thread alone (before the worker starts, then the worker).
  bool _warned = false;
};

}  // namespace davirezar
