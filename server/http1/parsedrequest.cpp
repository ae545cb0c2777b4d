/*
 * Packs header names and values back to back in one string and finds them by scanning offsets,
 * which stay valid when that string reallocates.
 */
#include "server/http1/parsedrequest.hpp"

#include "base/ascii.hpp"

namespace tallywise::server {

void ParsedRequest::Reset() {
  method.clear();
  // A view into target, so it is dropped before target's memory may be freed below.
  rawQuery = {};
  version = 11;
  ReleaseOver(headerBytes, 64 * 1024);
  ReleaseOver(headers, 1024);
  ReleaseOver(body, 1024 * 1024);
  ReleaseOver(target, 64 * 1024);
  ReleaseOver(path, 64 * 1024);
}

void ParsedRequest::AddHeader(std::string_view name, std::string_view value) {
  HeaderSlot slot;
  slot.nameAt = static_cast<std::uint32_t>(headerBytes.size());
  slot.nameSize = static_cast<std::uint32_t>(name.size());
  headerBytes.append(name);
  // Read after the name is appended: a first "Host" field has its value at 4.
  slot.valueAt = static_cast<std::uint32_t>(headerBytes.size());
  slot.valueSize = static_cast<std::uint32_t>(value.size());
  headerBytes.append(value);
  headers.push_back(slot);
}

std::string_view ParsedRequest::FindHeader(std::string_view name) const {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (EqualFold(HeaderName(i), name)) return HeaderValue(i);
  }
  // A present but empty field gives the same result; CountHeader tells them apart.
  return {};
}

std::size_t ParsedRequest::CountHeader(std::string_view name) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) count += EqualFold(HeaderName(i), name);
  return count;
}

}  // namespace tallywise::server
