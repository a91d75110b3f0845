#include "platform/socket.h"

#include <utility>

namespace krolib::platform {

Socket::Socket(Socket&& other) noexcept : _handle(std::exchange(other._handle, invalid_socket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    _handle = std::exchange(other._handle, invalid_socket);
  }
  return *this;
}

Socket::~Socket() { close(); }

}  // namespace krolib::platform
