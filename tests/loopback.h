// Connections to a server on loopback from a chosen loopback address, for
// the tests and benchmarks that play many clients (each address of
// 127.0.0.0/8 is a peer of its own to the server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace formstore::test {

// A TCP connection from 127.0.0.`from` to 127.0.0.1:`port`; -1 when it
// cannot be made. Non-blocking when `nonblocking` (the connection may then
// still be under way).
inline int loopback_connection(int port, int from = 1, bool nonblocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<unsigned>(from));
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !nonblocking) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace formstore::test
