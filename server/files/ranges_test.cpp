/*
 * Checks how a Range header becomes ranges, and how those ranges become a status, headers and
 * body. Parsing is tested alone first; the other tests go through PlanRanges, mostly over one
 * 20-byte file. Body plays the sender, joining part headers, slices and tail, so that the
 * announced contentLength can be held against the bytes really produced. Tests that need an exact
 * multipart body or length pass a fixed boundary, and one test covers the random one.
 */
#include "server/files/ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallywise::server {
namespace {

// "0-0,2-2,...": `count` one-byte ranges in ascending order.
std::string OneByteRanges(std::size_t count) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) header += ',';
    // Using only even positions leaves a gap after each range, so the list is ascending and
    // disjoint. The last range starts at 2 * (count - 1), and the file must be longer than that
    // for all of them to count.
    header += std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  return header;
}

TEST(Ranges, Parse) {
  struct Case {
    std::string_view name, header;
    std::int64_t size;
    std::vector<ByteRange> want;
    std::string_view error;
  };
  // An end past the file is cut: 90-200 of 100 bytes gives min(200, 99) - 90 + 1 = 10. A start
  // past the end is dropped, and is an error only if no other range is left. A malformed item
  // rejects the whole header, even after a good one, and a number too big for 64 bits counts as
  // malformed instead of being cut.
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
    EXPECT_FALSE(got.tooMany) << c.name;
  }
  // One range over the bound. All of them must start inside the 1000 bytes, because ranges past
  // the end are skipped before they are counted.
  ParsedRanges many = ParseRange(OneByteRanges(kMaxRanges + 1), 1000);
  EXPECT_TRUE(many.tooMany);
  EXPECT_TRUE(many.ranges.empty());
  // Too many ranges is not an error; the planner answers it with the whole file.
  EXPECT_EQ(many.error, "");
}

// The body the engine would send for a plan over `file`.
std::string Body(const RangePlan& plan, std::string_view file) {
  std::string body, header;
  for (std::size_t i = 0; i < plan.slices.size(); ++i) {
    // PartHeader clears the string first, so one buffer serves all parts; for a plan that isn't
    // multipart it leaves it empty.
    PartHeader(plan, i, header);
    body += header;
    // substr stops at the end of the file, so a slice that ran past it would show up as a body
    // shorter than contentLength.
    body += file.substr(plan.slices[i].start, plan.slices[i].length);
  }
  body += plan.tail;
  return body;
}

// No character repeats, so a slice taken at a wrong offset can't compare equal.
constexpr std::string_view kFile = "0123456789abcdefghij";  // 20 bytes

TEST(Ranges, WholeFile) {
  // The first two headers yield no ranges. The others ask for more than the 20 bytes: 16 + 10 = 26
  // and 20 + 20 = 40.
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
  // The suffix starts at 20 - 5 = 15. Without a comma in the header no boundary is drawn, and the
  // body is the bare slice.
  RangePlan plan = PlanRanges("bytes=-5", kFile.size(), "text/css; charset=utf-8");
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(plan.contentType, "text/css; charset=utf-8");
  EXPECT_EQ(plan.contentRange, "bytes 15-19/20");
  EXPECT_EQ(plan.contentLength, 5);
  EXPECT_EQ(Body(plan, kFile), "fghij");
}

TEST(Ranges, SeveralRangesAreMultipart) {
  // The multipart body is longer than the 20-byte file, yet it is kept because the ranges are
  // ascending and disjoint.
  RangePlan plan = PlanRanges("bytes=0-2,10-", kFile.size(), "text/plain", "BOUNDARY");
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(plan.contentType, "multipart/byteranges; boundary=BOUNDARY");
  EXPECT_EQ(plan.contentRange, "");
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
  EXPECT_EQ(plan.contentLength, static_cast<std::int64_t>(want.size()));
}

TEST(Ranges, WhenRangesAreAnsweredPartByPart) {
  const std::string big(1000, 'x');
  struct Case {
    std::string_view name;
    std::string header;
    std::int64_t size;
    int status;
    std::size_t slices;
  };
  // With the boundary "B", 0-4,2-6 takes 149 bytes as multipart for a size of 1000, so it stays
  // 206; for a size of 20 it takes 145 and falls back to the file. Lengths adding up to exactly
  // the size are still allowed, while 10 + 11 = 21 of 20 are not. Past the bound the rest of the
  // header is still checked, so a later "x" turns the answer into 416.
  const Case cases[] = {
      {"overlapping, answer shorter than the file", "bytes=0-4,2-6", 1000, 206, 2},
      {"overlapping, answer longer than the file", "bytes=0-4,2-6", 20, 200, 1},
      {"unordered, answer shorter than the file", "bytes=500-509,0-9", 1000, 206, 2},
      {"unordered, answer longer than the file", "bytes=10-19,0-9", 20, 200, 1},
      {"ordered, answer longer than the file", "bytes=0-0,19-19", 20, 206, 2},
      {"lengths add up to the file", "bytes=0-9,10-19", 20, 206, 2},
      {"lengths add up to more than the file", "bytes=0-9,9-19", 20, 200, 1},
      {"ranges at the bound", OneByteRanges(kMaxRanges), 1000, 206, kMaxRanges},
      {"ranges past the bound", OneByteRanges(kMaxRanges + 1), 1000, 200, 1},
      {"past the bound, malformed later", OneByteRanges(kMaxRanges + 1) + ",x", 1000, 416, 0},
      {"items past the end do not count", OneByteRanges(kMaxRanges) + ",2000-,3000-", 1000, 206,
       kMaxRanges},
  };
  for (const Case& c : cases) {
    RangePlan plan = PlanRanges(c.header, c.size, "text/plain", "B");
    EXPECT_EQ(plan.status, c.status) << c.name;
    EXPECT_EQ(plan.slices.size(), c.slices) << c.name;
    // The length is compared for every status, with the body cut from the first c.size bytes of
    // big, which therefore must be at least as long as the largest size.
    EXPECT_EQ(plan.contentLength,
              static_cast<std::int64_t>(Body(plan, std::string_view(big).substr(0, c.size)).size()))
        << c.name;
    // A 416 plan has no slices, so slices[0] may be read only for a whole-file answer.
    if (c.status == 200) {
      EXPECT_EQ(plan.slices[0], (ByteRange{0, c.size})) << c.name;
      EXPECT_EQ(plan.contentType, "text/plain") << c.name;
    }
  }
}

TEST(Ranges, RandomBoundary) {
  RangePlan a = PlanRanges("bytes=0-1,3-4", kFile.size(), "text/plain");
  RangePlan b = PlanRanges("bytes=0-1,3-4", kFile.size(), "text/plain");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  // This must stop the test on failure, because substr below throws when the text is shorter than
  // the prefix.
  ASSERT_TRUE(a.contentType.starts_with(kPrefix));
  std::string boundary = a.contentType.substr(kPrefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each call draws 30 new random bytes, so two equal boundaries are practically impossible.
  EXPECT_NE(a.contentType, b.contentType);
  std::string header;
  PartHeader(a, 0, header);
  EXPECT_TRUE(header.starts_with("--" + boundary + "\r\n"));
}

TEST(Ranges, Unsatisfiable) {
  struct Case {
    std::string_view header, contentRange, body;
  };
  // Only a well-formed header that misses the file reports the size in Content-Range; a malformed
  // one leaves it empty. The body is just the tail: the error text and a line feed.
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
    EXPECT_TRUE(plan.slices.empty()) << c.header;
    EXPECT_EQ(Body(plan, kFile), c.body) << c.header;
    EXPECT_EQ(plan.contentLength, static_cast<std::int64_t>(c.body.size())) << c.header;
  }
}

}  // namespace
}  // namespace tallywise::server
