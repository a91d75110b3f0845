#include "platform/file.h"

#include <utility>

namespace krolib::platform {

RegularFileReader::RegularFileReader(RegularFileReader&& other) noexcept
    : _handle(std::exchange(other._handle, no_handle)), _size(other._size), _path(std::move(other._path)) {}

RegularFileReader& RegularFileReader::operator=(RegularFileReader&& other) noexcept {
  if (this != &other) {
    _close();
    _handle = std::exchange(other._handle, no_handle);
    _size = other._size;
    _path = std::move(other._path);
  }
  return *this;
}

RegularFileReader::~RegularFileReader() { _close(); }

}  // namespace krolib::platform
