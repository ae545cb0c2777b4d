/*
 * Runs ParseFormBody on URL-encoded and multipart bodies and checks the fields, the error texts,
 * the caps and the handling of storage. The table tests hand their rows to ExpectEach, which
 * parses them into one reused FormValues and has Render or RenderCount turn fields and outcome
 * into a single string. The other tests call ParseFormBody directly, where view addresses, reuse
 * or very large bodies matter. Fields may view the parsed body, so a body has to outlive the
 * reading of its fields.
 */
#include "server/request/form.hpp"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

// Renders the fields as "k=v&k=v" (raw bytes) and the outcome, for one comparison per case.
std::string Render(const FormValues& form, const Status& status) {
  std::string out;
  for (const FormValues::Field& f : form.fields()) {
    if (!out.empty()) out += "&";
    out += std::string(f.key) + "=" + std::string(f.value);
  }
  // The error follows the fields, so a row can expect both at once: "c=3 ! invalid semicolon
  // separator in query" means that one pair was kept and another reported.
  return out + (status ? "" : " ! " + status.error().message);
}

// One body of a table: its Content-Type, the body and the rendered outcome wanted.
struct BodyCase {
  const char* name;
  std::string contentType;
  // The row owns its body, because many bodies are built by concatenation and the parsed fields
  // may still view them when the result is rendered.
  std::string body;
  std::string want;
};

// Parses every case's body into one reused FormValues and compares its rendering.
void ExpectEach(std::span<const BodyCase> cases,
                std::string (*render)(const FormValues&, const Status&)) {
  // Sharing one object across the rows also tests clearing: a field left over from one row would
  // show up in the rendering of the next.
  FormValues form;
  for (const BodyCase& c : cases) {
    Status s = ParseFormBody(c.contentType, c.body, form);
    EXPECT_EQ(render(form, s), c.want) << c.name;
  }
}

TEST(ParseFormBody, DecodesURLEncodedBodies) {
  // Bad pairs are skipped one by one and the first error is the one reported: "a=%zz&b=2&c%4=3"
  // keeps b=2 and names %zz, not the cut-off %4. Only '&' separates pairs, so "a=1;b=2" is a
  // single pair and is lost as a whole. A bad type parameter still lets the body be read, whereas
  // a type that is unknown or malformed, such as "application/", gives no fields and no error.
  const BodyCase cases[] = {
      {"plain", "application/x-www-form-urlencoded", "username=a%40b.c&password=p+w",
       "username=a@b.c&password=p w"},
      {"type parameters allowed", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1",
       "a=1"},
      {"duplicates kept in order", "application/x-www-form-urlencoded", "a=1&a=2", "a=1&a=2"},
      {"empty pairs skipped", "application/x-www-form-urlencoded", "&&a=&b&=c&", "a=&b=&=c"},
      {"escaped key", "application/x-www-form-urlencoded", "us%65r+name=x", "user name=x"},
      {"bad escape skips the pair", "application/x-www-form-urlencoded", "a=%zz&b=2&c%4=3",
       "b=2 ! invalid URL escape \"%zz\""},
      {"cut-off escape", "application/x-www-form-urlencoded", "b=1&a=%4", "b=1 ! invalid URL escape \"%4\""},
      {"semicolon skips the pair", "application/x-www-form-urlencoded", "a=1;b=2&c=3",
       "c=3 ! invalid semicolon separator in query"},
      {"bad type parameter still reads the body", "application/x-www-form-urlencoded; x",
       "a=1", "a=1 ! mime: invalid media parameter"},
      {"trailing semicolon is fine", "application/x-www-form-urlencoded;", "a=1", "a=1"},
      {"other type", "text/plain", "a=1", ""},
      {"no type", "", "a=1", ""},
      {"json", "application/json", "{\"a\":1}", ""},
      {"malformed type", "application/", "a=1", ""},
  };
  ExpectEach(cases, Render);
}

TEST(ParseFormBody, FirstValueWinsAndEmptyIsPresent) {
  FormValues form;
  std::string body = "username=&password=one&password=two";
  ASSERT_TRUE(ParseFormBody("application/x-www-form-urlencoded", body, form));
  // The comparison with "" would fail for nullopt, so it shows that an empty field counts as
  // present.
  EXPECT_EQ(form.Get("username"), "");
  EXPECT_EQ(form.Get("password"), "one");
  EXPECT_EQ(form.Get("name"), std::nullopt);
  // Unchanged values view the body, decoded ones do not.
  EXPECT_EQ(form.Get("password")->data(), body.data() + body.find("one"));
}

TEST(ParseFormBody, ReusedObjectForgetsTheLastBody) {
  FormValues form;
  // %41 decodes to 'A', which puts a byte into the object's storage; the next parse has to drop
  // that byte and both fields before storing 'C'. The bodies are literals, so views into them stay
  // valid between the calls.
  ASSERT_TRUE(ParseFormBody("application/x-www-form-urlencoded", "a=%41&b=1", form));
  ASSERT_TRUE(ParseFormBody("application/x-www-form-urlencoded", "c=%43", form));
  EXPECT_EQ(Render(form, {}), "c=C");
  // A type that is not a form still clears the earlier fields, even though its body is not read.
  ASSERT_TRUE(ParseFormBody("text/plain", "c=1", form));
  EXPECT_EQ(form.size(), 0);
}

TEST(ParseFormBody, DecodedValuesStayValidWhileMoreAreDecoded) {
  // Many decoded fields: earlier views must not move while storage fills up.
  std::string body;
  // The escape in the key and the '+' in the value force both into the object's storage, so 4000
  // views point there. If the storage were reallocated on the way, the early ones, such as kA0,
  // would dangle. The trailing '&' adds only an empty pair, which keeps the count at 2000.
  for (int i = 0; i < 2000; ++i) body += "k%41" + std::to_string(i) + "=v+" + std::to_string(i) + "&";
  FormValues form;
  ASSERT_TRUE(ParseFormBody("application/x-www-form-urlencoded", body, form));
  ASSERT_EQ(form.size(), 2000);
  EXPECT_EQ(form.Get("kA0"), "v 0");
  EXPECT_EQ(form.Get("kA1999"), "v 1999");
}

std::string Part(const std::string& headers, const std::string& content) {
  // The final line end belongs to the delimiter that follows and is not part of the content. Parts
  // can therefore be strung together, and the caller adds the closing "--XB--" itself.
  return "--XB\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

TEST(ParseFormBody, DecodesMultipartBodies) {
  // The table's unquoted "XB" is also the boundary written by Part; rows with another type or
  // boundary spell out what differs.
  const std::string type = "multipart/form-data; boundary=XB";
  const std::string end = "--XB--\r\n";
  // A delimiter has to stand at the start of a line and be followed by nothing but blanks: "--XBy"
  // is data, and "junk" placed before the next delimiter joins the content, giving "1\r\njunk". A
  // body without its final boundary loses even the complete first part, since a failed multipart
  // parse clears the fields. A disposition that repeats name with a different value costs only
  // that part, while the same value twice is accepted. Unlike the URL-encoded case, a bad type
  // parameter means the body is not read at all, without an error.
  const BodyCase cases[] = {
      {"fields", type,
       Part("Content-Disposition: form-data; name=\"username\"", "a@b.c") +
           Part("Content-Disposition: form-data; name=password", "p w\r\nline 2") + end,
       "username=a@b.c&password=p w\r\nline 2"},
      {"files are not fields", type,
       Part("Content-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
            "Content-Type: text/plain",
            "file bytes") +
           Part("Content-Disposition: form-data; name=\"f2\"; filename*=UTF-8''%C3%A9.txt",
                "x") +
           Part("content-disposition: form-data; name=\"name\"", "Ada") + end,
       "name=Ada"},
      {"an empty filename is a field", type,
       Part("Content-Disposition: form-data; name=\"n\"; filename=\"\"", "v") + end, "n=v"},
      {"first value wins, both kept", type,
       Part("Content-Disposition: form-data; name=a", "1") +
           Part("Content-Disposition: form-data; name=a", "2") + end,
       "a=1&a=2"},
      {"unnamed and non-form-data parts skipped", type,
       Part("Content-Disposition: form-data", "x") +
           Part("Content-Disposition: attachment; name=a", "y") + Part("X-Other: 1", "z") +
           Part("Content-Disposition: form-data; name=\"b\\\"q\"", "w") + end,
       "b\"q=w"},
      {"preamble, blanks after the boundary, empty value", type,
       "junk line\r\n--XB  \r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--XB--",
       "e="},
      {"boundary text inside the content is data", type,
       Part("Content-Disposition: form-data; name=a", "x\r\n--XBy") + end, "a=x\r\n--XBy"},
      {"bare line feeds", type,
       "--XB\nContent-Disposition: form-data; name=a\n\nv\n--XB--\n", "a=v"},
      {"quoted boundary", "multipart/form-data; boundary=\"X B\"",
       "--X B\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--X B--\r\n", "a=v"},
      {"only the final boundary", type, end, ""},
      {"missing boundary", "multipart/form-data", end,
       " ! no multipart boundary param in Content-Type"},
      {"empty body", type, "", " ! multipart: NextPart: EOF"},
      {"no final boundary: nothing", type,
       Part("Content-Disposition: form-data; name=a", "1") +
           "--XB\r\nContent-Disposition: form-data; name=b\r\n\r\n2",
       " ! unexpected EOF"},
      {"headers cut off", type, "--XB\r\nContent-Disposition: form-data",
       " ! unexpected EOF"},
      {"malformed header", type, Part("no colon here", "1") + end,
       " ! malformed MIME header line: \"no colon here\""},
      {"junk before a part's content is its content", type,
       Part("Content-Disposition: form-data; name=a", "1") + "junk\r\n" + end,
       "a=1\r\njunk"},
      {"junk after a delimiter", type,
       Part("Content-Disposition: form-data; name=a", "1") + "--XB \tjunk\r\n" + end,
       " ! multipart: expecting a new Part; got line \"--XB \\x09junk\\x0d\\x0a\""},
      {"name in pieces", type,
       Part("Content-Disposition: form-data; name*0=us; name*1*=%65r", "v") + end, "user=v"},
      {"encoded name", type,
       Part("Content-Disposition: form-data; name*=UTF-8''%C3%A9", "v") + end, "\xc3\xa9=v"},
      {"plain name beats the encoded one", type,
       Part("Content-Disposition: form-data; name*=UTF-8''x; name=a", "v") + end, "a=v"},
      {"encoded parameters joined after a plain one", type,
       Part("Content-Disposition: form-data; name=a; b*=UTF-8''x; c*=UTF-8''y; d*=UTF-8''z; "
            "e*=UTF-8''w",
            "v") +
           end,
       "a=v"},
      {"name repeated with its value", type,
       Part("Content-Disposition: form-data; name=a; NAME=a", "v") + end, "a=v"},
      {"name repeated with another value: skipped", type,
       Part("Content-Disposition: form-data; name=a; filename=f; name=b", "v") +
           Part("Content-Disposition: form-data; name=c", "w") + end,
       "c=w"},
      {"multipart/mixed is not a form", "multipart/mixed; boundary=XB",
       Part("Content-Disposition: form-data; name=a", "1") + end, ""},
      {"bad type parameter: not a form", "multipart/form-data; boundary=XB; x",
       Part("Content-Disposition: form-data; name=a", "1") + end, ""},
  };
  ExpectEach(cases, Render);
}

// `count` parameters "; pN=1".
std::string Params(std::size_t count) {
  std::string out;
  // Distinct names keep the parameters from colliding as duplicates, and the leading "; " lets the
  // result be appended directly to a type or disposition.
  for (std::size_t i = 0; i < count; ++i) out += "; p" + std::to_string(i) + "=1";
  return out;
}

// Renders the number of fields and the outcome.
std::string RenderCount(const FormValues& form, const Status& status) {
  // The cap rows can yield thousands of fields, so only their number is compared, together with
  // the error.
  return std::to_string(form.size()) + " fields" + (status ? "" : " ! " + status.error().message);
}

TEST(ParseFormBody, CapsKeepTheCostInProportion) {
  const std::string urlType = "application/x-www-form-urlencoded";
  const std::string type = "multipart/form-data; boundary=XB";
  const std::string end = "--XB--\r\n";
  const std::string named = "Content-Disposition: form-data; name=a";
  auto fields = [](std::size_t count) {
    std::string body;
    // Each "a&" is a bare key with an empty value; the last '&' opens an empty pair that is not
    // counted, so the body holds exactly `count` fields.
    for (std::size_t i = 0; i < count; ++i) body += "a&";
    return body;
  };
  auto headerLines = [&](std::size_t count) {
    std::string lines = named;
    // The disposition is the first line, so counting starts at 1: a count of 3 gives the
    // disposition and two X-Line headers. The last line has no line end because Part adds it.
    for (std::size_t i = 1; i < count; ++i) lines += "\r\nX-Line: " + std::to_string(i);
    return lines;
  };
  // A header line of `size` bytes: the disposition, padded by a blank run before its end.
  auto lineOf = [&](std::size_t size) { return named + std::string(size - named.size(), ' '); };
  const std::string tooLarge = "0 fields ! multipart: message too large";
  const std::string tooManyParams = "0 fields ! mime: too many media parameters";
  // Rows come in pairs, at the cap and one past it, to pin the exact edge. The boundary and the
  // name are parameters too and use up one place, which is why kMaxMediaTypeParams extra ones are
  // already too many there, and one fewer still passes. A folded line counts like a header line of
  // its own: with kMaxPartHeaderLines - 1 lines, one fold reaches the cap and a second exceeds it.
  // The 20000 bytes without a line end must be reported as too large, not as an unexpected end.
  const BodyCase cases[] = {
      {"URL-encoded fields at the cap", urlType, fields(kMaxURLEncodedFields), "10000 fields"},
      {"URL-encoded fields past the cap", urlType, fields(kMaxURLEncodedFields + 1),
       "0 fields ! http: too many form fields"},
      {"skipped pairs do not count", urlType, std::string(50000, '&') + "a", "1 fields"},
      {"type parameters at the cap", urlType + Params(kMaxMediaTypeParams), "a=1", "1 fields"},
      {"type parameters past the cap", urlType + Params(kMaxMediaTypeParams + 1), "a=1",
       tooManyParams},
      {"multipart type parameters past the cap", type + Params(kMaxMediaTypeParams),  // and boundary
       Part(named, "1") + end, tooManyParams},
      {"disposition parameters at the cap", type,
       Part(named + Params(kMaxMediaTypeParams - 1), "1") + end, "1 fields"},
      {"disposition parameters past the cap", type,
       Part(named + Params(kMaxMediaTypeParams), "1") + end, tooManyParams},
      {"disposition past the cap in a later part", type,
       Part(named, "1") + Part(named + Params(kMaxMediaTypeParams), "2") + end, tooManyParams},
      {"header line at the cap", type, Part(lineOf(kMaxPartHeaderLine), "1") + end, "1 fields"},
      {"header line past the cap", type, Part(lineOf(kMaxPartHeaderLine + 1), "1") + end,
       tooLarge},
      {"header line past the cap, bare line feeds", type,
       "--XB\n" + lineOf(kMaxPartHeaderLine + 1) + "\n\n1\n--XB--\n", tooLarge},
      {"header line past the cap, body cut off", type, "--XB\r\n" + std::string(20000, 'x'),
       tooLarge},
      {"header lines at the cap", type, Part(headerLines(kMaxPartHeaderLines), "1") + end,
       "1 fields"},
      {"header lines past the cap", type, Part(headerLines(kMaxPartHeaderLines + 1), "1") + end,
       tooLarge},
      {"folded lines count", type,
       Part(headerLines(kMaxPartHeaderLines - 1) + "\r\n folded", "1") + end, "1 fields"},
      {"folded lines past the cap", type,
       Part(headerLines(kMaxPartHeaderLines - 1) + "\r\n folded\r\n again", "1") + end,
       tooLarge},
      {"the cap is per part", type,
       Part(headerLines(kMaxPartHeaderLines), "1") + Part(headerLines(kMaxPartHeaderLines), "2") +
           end,
       "2 fields"},
  };
  ExpectEach(cases, RenderCount);
}

TEST(ParseFormBody, LargeStorageIsGivenBack) {
  FormValues form;
  ASSERT_TRUE(ParseFormBody("application/x-www-form-urlencoded", "a=%41", form));
  EXPECT_FALSE(form.ReleaseLarge()) << "an ordinary form keeps its storage";
  // Each '+' decodes to a blank, so about 1 MiB has to go into the object's own storage, while the
  // bare keys enlarge the field list. The extra '&' run adds only empty pairs. That leaves one
  // field "a" and 5000 fields "b", hence 5001.
  const std::string big = "a=" + std::string(1 << 20, '+') + "&" + std::string(20000, '&') +
                          [] {
                            std::string many;
                            for (int i = 0; i < 5000; ++i) many += "b&";
                            return many;
                          }();
  // The fields view `big`, which is a named string and so still lives when they are counted.
  ASSERT_TRUE(ParseFormBody("application/x-www-form-urlencoded", big, form));
  EXPECT_EQ(form.size(), 5001);
  EXPECT_TRUE(form.ReleaseLarge());
  EXPECT_EQ(form.size(), 0);
  // The first call swapped the oversized buffers for empty ones, so there is no capacity above the
  // kept amounts to release again.
  EXPECT_FALSE(form.ReleaseLarge()) << "nothing large is left";
}

TEST(ParseFormBody, EnforcesBodyLimits) {
  FormValues form;
  const std::string urlType = "application/x-www-form-urlencoded";
  // The two bytes taken off are those of "a=", which makes the body exactly kMaxURLEncodedBody
  // long.
  std::string atLimit = "a=" + std::string(kMaxURLEncodedBody - 2, 'x');
  ASSERT_TRUE(ParseFormBody(urlType, atLimit, form));
  EXPECT_EQ(form.Get("a")->size(), kMaxURLEncodedBody - 2);
  // The longer body is a temporary that dies with this statement. Rendering the form afterwards is
  // still valid because the refusal leaves no fields to view it, and that also shows that the
  // earlier "a" is gone.
  Status s = ParseFormBody(urlType, atLimit + "&b=1", form);
  EXPECT_EQ(Render(form, s), " ! http: POST too large");

  const std::string type = "multipart/form-data; boundary=XB";
  const std::string disposition = "Content-Disposition: form-data; name=";
  // Text fields share one budget: 42 MiB less a per-field overhead.
  std::string big(20 << 20, 'x');
  // Two values of 20 MiB make 40, which leaves room for the overhead within the 42.
  std::string twoFit = Part(disposition + "a", big) + Part(disposition + "b", big) + "--XB--";
  ASSERT_TRUE(ParseFormBody(type, twoFit, form));
  EXPECT_EQ(form.size(), 2);
  // The values now add up to exactly 42 MiB, so it is the per-field overhead that takes the total
  // over the budget.
  std::string tooMuch = Part(disposition + "a", big) + Part(disposition + "b", big) +
                        Part(disposition + "c", std::string(2 << 20, 'y')) + "--XB--";
  s = ParseFormBody(type, tooMuch, form);
  EXPECT_EQ(Render(form, s), " ! multipart: message too large");
  // Large files do not count as text, so the fields beside them are kept.
  std::string withFile = Part(disposition + "f; filename=a.bin", std::string(50 << 20, 'z')) +
                         Part(disposition + "a", big) + "--XB--";
  // The 50 MiB file alone is larger than the text budget, so success here depends on its bytes not
  // being charged; only the 20 MiB field counts, and it is the one field kept.
  s = ParseFormBody(type, withFile, form);
  EXPECT_EQ(form.size(), 1) << (s ? "" : s.error().message);
  // Too many parts.
  std::string many;
  // The values are empty, so their size plays no part in the refusal. Repeating the name does not
  // help either: duplicates are kept as separate fields, and parts are counted, not names.
  for (int i = 0; i < 1001; ++i) many += Part(disposition + "p", "");
  s = ParseFormBody(type, many + "--XB--", form);
  EXPECT_EQ(Render(form, s), " ! multipart: message too large");
}

}  // namespace
}  // namespace tallywise::server
