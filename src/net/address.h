// UDP peer addresses.
//
// An Address is an IPv4 or IPv6 socket address held by value, comparable and hashable, so it
// keys the table that routes each datagram to its connection. Its text is "host:port", with
// an IPv6 host in brackets.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

class Address {
 public:
  Address() = default;
  // The first len bytes of sa; a length beyond sockaddr_storage is cut to it.
  Address(const sockaddr* sa, socklen_t len);

  const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t length() const { return len_; }
  int family() const { return ss_.ss_family; }
  unsigned port() const;
  bool empty() const { return len_ == 0; }

  std::string text() const;

  // The bytes that identify the peer (family, port and host), for keys and cookies.
  std::string_view identity() const;

  friend bool operator==(const Address& a, const Address& b) { return a.identity() == b.identity(); }

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

struct AddressHash {
  std::size_t operator()(const Address& a) const { return std::hash<std::string_view>{}(a.identity()); }
};

// "host:port" (a name, an IPv4 address or a bracketed IPv6 address; an empty host is every
// local address) to the first matching UDP address.
base::Result<Address> resolveUdp(std::string_view hostPort);

}  // namespace net
