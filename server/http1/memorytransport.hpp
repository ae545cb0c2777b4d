// memorytransport.hpp: a Transport over memory, for serving without a network.
//
// Reads come from a fixed input, as if the client had sent it all at once and then closed;
// writes are appended to a string. Used by the engine's in-memory serving (unit tests,
// benchmarks, the request fuzzer).
//
// Example:
//   std::string out;
//   MemoryTransport transport("GET / HTTP/1.1\r\nHost: t\r\n\r\n", out);
//   Session(handler, transport, "127.0.0.1", true, nullptr).Serve();   // out holds the answer
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "server/response/response.hpp"

namespace tallywise::server {

class MemoryTransport final : public Transport {
 public:
  // `input` and `output` must outlive the transport.
  MemoryTransport(std::string_view input, std::string& output) : input_(input), output_(output) {}

  std::size_t ReadSome(char* data, std::size_t size) override {
    const std::size_t n = std::min(size, input_.size());
    std::copy_n(input_.data(), n, data);
    input_.remove_prefix(n);
    return n;
  }
  void Write(std::span<const std::string_view> parts) override {
    for (std::string_view part : parts) output_.append(part);
  }

 private:
  std::string_view input_;
  std::string& output_;
};

}  // namespace tallywise::server
