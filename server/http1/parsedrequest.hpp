// parsedrequest.hpp: one request as the connection read it, before anything handles it.
//
// The session parses each request into a ParsedRequest that the handler of the connection owns
// and reuses (see RequestHandler): method, target, version, header fields, body, the decoded
// path and the raw query, and the peer's address. Header fields are kept in one buffer, in the
// order received, with their original names.
//
// Example:
//   ParsedRequest& r = handler.NextRequest();   // cleared
//   r.AddHeader("Host", "localhost:1323");
//   r.FindHeader("host");                       // "localhost:1323"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallywise::server {

struct ParsedRequest {
  // One request header: offsets into `headerBytes`.
  struct HeaderSlot {
    std::uint32_t nameAt, nameSize, valueAt, valueSize;
  };

  // Reset forgets the request; keeps the memory a normal request needs and gives back what a
  // large one took (the allocator hands such blocks back to the system, see session.hpp).
  // The peer's address stays.
  void Reset();

  void AddHeader(std::string_view name, std::string_view value);
  [[nodiscard]] std::string_view HeaderName(std::size_t i) const {
    return std::string_view(headerBytes).substr(headers[i].nameAt, headers[i].nameSize);
  }
  [[nodiscard]] std::string_view HeaderValue(std::size_t i) const {
    return std::string_view(headerBytes).substr(headers[i].valueAt, headers[i].valueSize);
  }
  // The first value of `name` (any letter case), or empty.
  [[nodiscard]] std::string_view FindHeader(std::string_view name) const;
  // How many fields are named `name` (any letter case).
  [[nodiscard]] std::size_t CountHeader(std::string_view name) const;

  std::string method;
  std::string target;          // as received
  std::string_view rawQuery;   // view into target, without '?'
  std::string path;            // decoded
  int version = 11;            // 10 or 11
  std::string headerBytes;
  std::vector<HeaderSlot> headers;
  std::string body;
  std::string_view peerIP;     // the connection's, owned by the session
  bool peerIsIPv4 = true;
};

// ReleaseOver clears `v`, and gives back its memory when it has grown past `keep` elements.
template <typename Container>
void ReleaseOver(Container& v, std::size_t keep) {
  v.clear();
  if (v.capacity() > keep) Container().swap(v);
}

}  // namespace tallywise::server
