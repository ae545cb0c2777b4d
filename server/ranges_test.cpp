/*
 * Checks how Range headers are parsed and how the answers to them are planned, mostly against a
 * 20-byte file. The parsing table compares ranges and error texts directly; the planning tests
 * look at status and headers and then use Body to rebuild what would be sent. Comparing
 * contentLength with that rebuilt body ties the announced length to the bytes of the parts and the
 * tail.
 */
#include "server/ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallywise::server {
namespace {

TEST(Ranges, Parse) {
  struct Case {
    std::string_view name, header;
    std::int64_t size;
    std::vector<ByteRange> want;
    std::string_view error;
  };
  // Ends in the header are inclusive, while ByteRange holds a length: "0-9" becomes {0, 10}, and
  // "90-200" on 100 bytes is cut at 99 and becomes {90, 10}. A range starting past the end is
  // dropped as long as another one fits, as in "0-0,100-"; the overlap error appears only when
  // none is left. A malformed item refuses the whole header, even after a good one.
  const Case cases[] = {
      {"no header", "", 100, {}, ""},
      {"single", "bytes=0-9", 100, {{0, 10}}, ""},
      {"end past the file is cut", "bytes=90-200", 100, {{90, 10}}, ""},
      {"open-ended", "bytes=95-", 100, {{95, 5}}, ""},
      {"suffix", "bytes=-10", 100, {{90, 10}}, ""},
      {"suffix longer than the file", "bytes=-500", 100, {{0, 100}}, ""},
      {"several, in the order given", "bytes=50-59, 0-9", 100, {{50, 10}, {0, 10}}, ""},
      {"blanks and empty items", "bytes= 0 - 9 ,, ,", 100, {{0, 10}}, ""},
      {"only empty items", "bytes=,", 100, {}, ""},
      {"one past the end among others", "bytes=0-0,100-", 100, {{0, 1}}, ""},
      {"plus sign", "bytes=+5-+6", 100, {{5, 2}}, ""},
      {"start past the end", "bytes=100-", 100, {}, "invalid range: failed to overlap"},
      {"empty file", "bytes=0-", 0, {}, "invalid range: failed to overlap"},
      {"suffix of an empty file", "bytes=-5", 0, {}, "invalid range: failed to overlap"},
      {"zero suffix", "bytes=-0", 100, {}, "invalid range: failed to overlap"},
      {"other unit", "items=0-9", 100, {}, "invalid range"},
      {"unit case", "Bytes=0-9", 100, {}, "invalid range"},
      {"no dash", "bytes=5", 100, {}, "invalid range"},
      {"end before start", "bytes=9-5", 100, {}, "invalid range"},
      {"negative suffix", "bytes=--5", 100, {}, "invalid range"},
      {"dash alone", "bytes=-", 100, {}, "invalid range"},
      {"letters", "bytes=a-b", 100, {}, "invalid range"},
      {"overflow", "bytes=0-99999999999999999999", 100, {}, "invalid range"},
      {"malformed after a good one", "bytes=0-1,x", 100, {}, "invalid range"},
  };
  for (const Case& c : cases) {
    ParsedRanges got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.ranges, c.want) << c.name;
  }
}

// The body the engine would send for a plan over `file`.
std::string Body(const RangePlan& plan, std::string_view file) {
  std::string body;
  for (const RangePart& part : plan.parts) {
    body += part.header;
    // The second argument of substr is a length, which is what the slice stores, not an end
    // offset.
    body += file.substr(part.slice.start, part.slice.length);
  }
  body += plan.tail;
  return body;
}

constexpr std::string_view kFile = "0123456789abcdefghij";  // 20 bytes

TEST(Ranges, WholeFile) {
  // The last two headers ask for more than the 20 bytes there are: 0-15 and 10-19 make 16 + 10 =
  // 26, and "0-,0-" makes 40. The whole file is then sent with status 200, in place of a multipart
  // answer.
  for (std::string_view header : {"", "bytes=,", "bytes=0-15,10-19", "bytes=0-,0-"}) {
    RangePlan plan = PlanRanges(header, kFile.size(), "text/plain; charset=utf-8");
    EXPECT_EQ(plan.status, 200) << header;
    EXPECT_EQ(plan.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(plan.contentRange, "");
    EXPECT_EQ(plan.contentLength, 20);
    EXPECT_EQ(Body(plan, kFile), kFile);
  }
}

TEST(Ranges, SingleRange) {
  // The last 5 of 20 bytes start at 20 - 5 = 15, and Content-Range names the inclusive end, 19.
  RangePlan plan = PlanRanges("bytes=-5", kFile.size(), "text/css; charset=utf-8");
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(plan.contentType, "text/css; charset=utf-8");
  EXPECT_EQ(plan.contentRange, "bytes 15-19/20");
  EXPECT_EQ(plan.contentLength, 5);
  EXPECT_EQ(Body(plan, kFile), "fghij");
}

TEST(Ranges, SeveralRangesAreMultipart) {
  RangePlan plan = PlanRanges("bytes=0-2,10-", kFile.size(), "text/plain", "BOUNDARY");
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(plan.contentType, "multipart/byteranges; boundary=BOUNDARY");
  EXPECT_EQ(plan.contentRange, "");
  // The line end before a later delimiter belongs to that delimiter and not to the file's bytes,
  // so the first delimiter has none in front. The closing delimiter, with its own leading line
  // end, comes from plan.tail.
  std::string want =
      "--BOUNDARY\r\n"
      "Content-Range: bytes 0-2/20\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "012"
      "\r\n--BOUNDARY\r\n"
      "Content-Range: bytes 10-19/20\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "abcdefghij"
      "\r\n--BOUNDARY--\r\n";
  EXPECT_EQ(Body(plan, kFile), want);
  // The length covers part headers and tail as well, not just the 3 + 10 file bytes.
  EXPECT_EQ(plan.contentLength, static_cast<std::int64_t>(want.size()));
}

TEST(Ranges, OverlappingRangesWithinTheSizeAreServed) {
  // Two ranges of 5 bytes make 10, within the 20 of the file, so they are neither merged nor
  // replaced by the whole file, although bytes 2 to 4 go out twice.
  RangePlan plan = PlanRanges("bytes=0-4,2-6", kFile.size(), "text/plain", "B");
  EXPECT_EQ(plan.status, 206);
  ASSERT_EQ(plan.parts.size(), 2u);
  EXPECT_EQ(plan.parts[1].slice, (ByteRange{2, 5}));

  // Ranges adding up to exactly the file's size are still answered part by part.
  RangePlan exact = PlanRanges("bytes=10-19,0-9", kFile.size(), "text/plain", "B");
  EXPECT_EQ(exact.status, 206);
  ASSERT_EQ(exact.parts.size(), 2u);
  EXPECT_EQ(exact.parts[0].slice, (ByteRange{10, 10}));
}

TEST(Ranges, RandomBoundary) {
  RangePlan a = PlanRanges("bytes=0-1,3-4", kFile.size(), "text/plain");
  RangePlan b = PlanRanges("bytes=0-1,3-4", kFile.size(), "text/plain");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(a.contentType.starts_with(kPrefix));
  std::string boundary = a.contentType.substr(kPrefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Sixty hex digits carry 240 bits, so two equal random boundaries are not a realistic cause of
  // failure here.
  EXPECT_NE(a.contentType, b.contentType);
  EXPECT_TRUE(a.parts[0].header.starts_with("--" + boundary + "\r\n"));
}

TEST(Ranges, Unsatisfiable) {
  struct Case {
    std::string_view header, contentRange, body;
  };
  // Both kinds of failure answer 416, but only a well-formed header that misses the file gets a
  // Content-Range with the size. For a malformed header it stays empty. The body is the error text
  // plus a line feed, carried in the tail because there are no parts.
  const Case cases[] = {
      {"bytes=20-", "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=-0", "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=5-1", "", "invalid range\n"},
      {"pages=1", "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    RangePlan plan = PlanRanges(c.header, kFile.size(), "text/plain");
    EXPECT_EQ(plan.status, 416) << c.header;
    EXPECT_EQ(plan.contentType, "text/plain; charset=utf-8") << c.header;
    EXPECT_EQ(plan.contentRange, c.contentRange) << c.header;
    EXPECT_TRUE(plan.parts.empty()) << c.header;
    EXPECT_EQ(Body(plan, kFile), c.body) << c.header;
    EXPECT_EQ(plan.contentLength, static_cast<std::int64_t>(c.body.size())) << c.header;
  }
}

}  // namespace
}  // namespace tallywise::server
