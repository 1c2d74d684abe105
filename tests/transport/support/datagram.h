// Test-side reading and writing of datagrams, independent of the Endpoint's own code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace transport_test {

struct Msg {
  std::uint8_t type = 0;
  std::uint16_t id = 0;            // reliable pieces only
  std::vector<std::uint8_t> body;  // payload of a reliable piece, else the whole body
};

struct Datagram {
  std::uint16_t seq = 0, ack = 0;
  std::uint32_t bits = 0;
  std::vector<Msg> msgs;
};

// nullopt when the bytes are not a well-formed datagram.
std::optional<Datagram> parse(std::span<const std::uint8_t> b);

// Bytes of a datagram; reliable pieces (types 1 and 4) get their id written before the body.
std::vector<std::uint8_t> encode(const Datagram& d);

std::vector<std::uint8_t> bytesOf(const std::string& s);
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt);

}  // namespace transport_test
