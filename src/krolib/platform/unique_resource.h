// The one move-only owner behind UniqueFd and UniqueHandle: it closes what it holds when it goes
// or takes another. `Traits` gives the empty value, what else counts as empty, and the close.
// A close error is not reported: the resource is gone either way, and nothing these owners hold
// has buffered data that a failed close could lose.
#pragma once

#include <utility>

namespace krolib::platform {

template <class Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::value_type;

  UniqueResource() noexcept = default;
  explicit UniqueResource(value_type v) noexcept : _v(held(v)) {}
  UniqueResource(UniqueResource&& other) noexcept : _v(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  value_type get() const noexcept { return _v; }
  explicit operator bool() const noexcept { return _v != Traits::empty; }

  // Closes what is held and holds `v` instead.
  void reset(value_type v = Traits::empty) noexcept {
    if (_v != Traits::empty) Traits::close(_v);
    _v = held(v);
  }
  // Gives up the resource without closing it.
  [[nodiscard]] value_type release() noexcept { return std::exchange(_v, Traits::empty); }

 private:
  static value_type held(value_type v) noexcept { return Traits::is_empty(v) ? Traits::empty : v; }

  value_type _v = Traits::empty;
};

}  // namespace krolib::platform
