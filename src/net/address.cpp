/*
 * Keeps one normalized copy of a socket address for comparing, hashing and printing. The
 * constructor copies the bytes and cleans them once; port(), identity() and text() then only read
 * that storage and pick its layout by family. resolveUdp() goes from text through getaddrinfo to
 * the first address found.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace net {

Address::Address(const sockaddr* sa, socklen_t len) {
  len_ = len > sizeof ss_ ? static_cast<socklen_t>(sizeof ss_) : len;
  std::memcpy(&ss_, sa, len_);
  // The flow label may differ from datagram to datagram of one peer; it is no part of who
  // the peer is.
  if (family() == AF_INET6 && len_ >= sizeof(sockaddr_in6)) reinterpret_cast<sockaddr_in6*>(&ss_)->sin6_flowinfo = 0;
}

unsigned Address::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  // The storage starts zeroed, so an empty address has family 0 and lands here.
  return 0;
}

std::string_view Address::identity() const {
  // IPv4's padding is left out; IPv6 keeps its scope id, which tells link-local peers on
  // different interfaces apart (the flow label was cleared on construction).
  const char* base = reinterpret_cast<const char*>(&ss_);
  if (family() == AF_INET && len_ >= sizeof(sockaddr_in)) return {base, offsetof(sockaddr_in, sin_zero)};
  if (family() == AF_INET6 && len_ >= sizeof(sockaddr_in6)) return {base, sizeof(sockaddr_in6)};
  return {base, len_};
}

// The IPv6 scope id is not printed, so two unequal addresses can share one text; it is no
// substitute for identity() as a key.
std::string Address::text() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port());
  }
  return "?";
}

base::Result<Address> resolveUdp(std::string_view hostPort) {
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own.
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return base::fail("address " + std::string(hostPort) + ": missing port");
  std::string host(hostPort.substr(0, colon));
  std::string port(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return base::fail("address " + std::string(hostPort) + ": missing port");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // AI_PASSIVE matters only with a null host, where it yields the wildcard address to bind;
  // AI_NUMERICSERV refuses service names, so the port must be digits.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return base::fail("address " + std::string(hostPort) + ": " + gai_strerror(rc));
  // Copied out before the list that owns the address is freed.
  Address out(list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  return out;
}

}  // namespace net
