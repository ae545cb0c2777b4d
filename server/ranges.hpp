// ranges.hpp: planning the answer to a file request with an optional Range header.
//
// The plan says which status and headers to send and lists the body as a sequence of parts,
// each some prepared bytes followed by a slice of the file, then a tail. The file itself is
// never copied: the engine sends each part's header, then the slice straight from the file's
// memory, then the tail.
//
// Example:
//   RangePlan plan = PlanRanges(c.Header("Range"), file.size(), type);
//   // status, Content-Type (plan.contentType), Content-Range when not empty, Content-Length
//   for (const RangePart& part : plan.parts) {
//     send(part.header);
//     send(file.substr(part.slice.start, part.slice.length));
//   }
//   send(plan.tail);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallywise::server {

struct ByteRange {
  std::int64_t start, length;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One piece of the body: `header` bytes (empty unless multipart), then the file's bytes
// [slice.start, slice.start + slice.length).
struct RangePart {
  std::string header;
  ByteRange slice;
};

struct RangePlan {
  int status = 200;          // 200, 206 or 416
  std::string contentType;   // the answer's Content-Type
  std::string contentRange;  // the Content-Range value, or empty for none
  std::int64_t contentLength = 0;  // the body's length: all parts and the tail
  std::vector<RangePart> parts;
  std::string tail;          // the multipart closing delimiter, or the 416 error text
};

// ParseRange reads a Range header against a file of `size` bytes. Returns the ranges in the
// order given (possibly none, for an empty header or one holding only empty items); an error
// text of "invalid range" for a malformed header, or "invalid range: failed to overlap" when no
// range starts inside the file (a suffix range of length 0 included).
struct ParsedRanges {
  std::vector<ByteRange> ranges;
  std::string_view error;  // empty when the header was understood
};
[[nodiscard]] ParsedRanges ParseRange(std::string_view rangeHeader, std::int64_t size);

// PlanRanges plans the answer for `rangeHeader` (may be empty) and a file of `size` bytes whose
// type is `contentType`:
//   - 200 with the whole file: no header, no ranges, or ranges whose lengths add up to more than
//     the file (so an overlapping flood is answered once, not many times);
//   - 206 with one range: Content-Range "bytes a-b/size", the file's type;
//   - 206 "multipart/byteranges; boundary=B" with a part per range, each headed by its
//     Content-Range and the file's Content-Type;
//   - 416 "text/plain; charset=utf-8" with the error text and a line feed as the body, and
//     Content-Range "bytes */size" when no range overlaps the file.
// The boundary is 60 random hex digits. Thread-safe.
[[nodiscard]] RangePlan PlanRanges(std::string_view rangeHeader, std::int64_t size,
                                   std::string_view contentType);
// The same with a given multipart boundary (for tests and callers with their own randomness).
[[nodiscard]] RangePlan PlanRanges(std::string_view rangeHeader, std::int64_t size,
                                   std::string_view contentType, std::string_view boundary);

}  // namespace tallywise::server
