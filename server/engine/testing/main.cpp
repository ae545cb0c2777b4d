// The framework's test program: an engine with a few routes that exercise what the black-box
// tests in tests/server check (keep-alive, bodies, redirects, static files, failures).
//
//   tallywise-server-test 127.0.0.1:8080
//
// Like the application it reads TALLYWISE_MODE first, writes the access log to standard output
// and reports to standard error, and exits with status 1 when listening or accepting fails.
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "server/engine/context.hpp"
#include "server/engine/engine.hpp"
#include "server/engine/htmlrenderer.hpp"

namespace {

using tallywise::server::Context;

// "0123456789" 13,000 times: a file large enough for many ranges.
const std::string kDigits = [] {
  std::string digits;
  for (int i = 0; i < 13000; ++i) digits += "0123456789";
  return digits;
}();

// 16 MiB of numbered lines ("0000000\n", "0000001\n", ...): more than the kernel buffers of a
// loopback connection hold, so a client that stops reading leaves the server mid-body.
std::string numberedLines() {
  std::string text;
  text.reserve(16 << 20);
  char line[16];
  for (int i = 0; i < (2 << 20); ++i) {
    std::snprintf(line, sizeof line, "%07d\n", i);
    text.append(line, 8);
  }
  return text;
}
const std::string kLarge = numberedLines();

// A small static tree; "data.bin" has no known extension, so its type is sniffed. The large
// file sits in a sub-directory, which is never listed.
const tallywise::server::StaticFile kFiles[] = {
    {"static/css/main.css", "body { color: black; }\n"},
    {"static/data.bin", std::string_view("\x89PNG\r\n\x1a\n-not-really", 19)},
    {"static/digits.txt", kDigits},
    {"static/robots.txt", "# robots.txt\nUser-agent: *\nDisallow:\n"},
    {"static/sub dir/a&b.txt", "ampersand\n"},
    {"static/sub dir/large.txt", kLarge},
};

// The pages of the test program: "page" is a fixed text, written in two pieces; any other name
// fails the way an unknown template does.
class Pages final : public tallywise::server::HTMLRenderer {
 public:
  void Render(std::string_view name, tallywise::server::PageData,
              tallywise::server::BodyWriter& out) const override {
    if (name != "page") throw std::runtime_error("pages: no page named " + std::string(name));
    out.Write("<p>page");
    out.Write("</p>");
  }
};

// The number after "size=" in the query, or `fallback`.
std::size_t sizeParam(const Context& c, std::size_t fallback) {
  const std::string_view query = c.RawQuery();
  const std::size_t at = query.find("size=");
  if (at == std::string_view::npos) return fallback;
  std::size_t size = fallback;
  const std::string_view digits = query.substr(at + 5);
  std::from_chars(digits.data(), digits.data() + digits.size(), size);
  return size;
}

void writeBytes(Context& c, std::size_t size, std::size_t piece) {
  const std::string chunk(piece, 'x');
  for (std::size_t sent = 0; sent < size; sent += piece) {
    c.Write(std::string_view(chunk).substr(0, std::min(piece, size - sent)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallywise;
  server::InitMode();
  const std::string address = argc > 1 ? argv[1] : ":1323";

  static const Pages pages;
  auto engine = server::Engine::Default();
  engine->SetHTMLRenderer(&pages);
  engine->StaticFS("/static", kFiles, "static");

  engine->GET("/", "testing.index", [](Context& c) { c.Write("index"); });
  engine->GET("/ping", "testing.ping", [](Context& c) {
    c.SetHeader("Content-Type", "text/plain; charset=utf-8");
    c.Write("pong");
  });
  engine->GET("/empty", "testing.empty", [](Context&) {});
  engine->GET("/dashboard", "testing.dashboard", [](Context& c) { c.Write("dashboard"); });
  engine->GET("/budget/:budgetid", "testing.budget",
              [](Context& c) { c.Write(c.Param("budgetid")); });
  engine->GET("/query", "testing.query", [](Context& c) { c.Write(c.RawQuery()); });
  engine->GET("/header", "testing.header", [](Context& c) { c.Write(c.Header("X-Probe")); });
  engine->GET("/abort", "testing.abort", [](Context& c) {
    c.AbortWithError(401, Error{"budget not found"});
  });
  engine->GET("/json", "testing.json", [](Context& c) {
    c.JSON(200, boost::json::object{{"token", "a.b.c"}});
  });
  engine->GET("/html", "testing.html",
              [](Context& c) { c.HTML(200, "page", server::PageData()); });
  engine->GET("/html-missing", "testing.htmlMissing",
              [](Context& c) { c.HTML(200, "nothing", server::PageData()); });
  engine->GET("/cookie", "testing.cookie", [](Context& c) {
    auto value = c.Cookie("authentication");
    if (!value) return c.AbortWithError(401, value.error());
    c.Write(*value);
  });
  engine->GET("/setcookie", "testing.setcookie", [](Context& c) {
    c.SetCookie("authentication", "a b", 259200, "/", true);
    c.SetCookie("authentication", "", -1, "/", false);
  });
  engine->GET("/badheader", "testing.badheader", [](Context& c) {
    c.SetHeader("X-Injected", "a\r\nSet-Cookie: evil=1");
    c.Write("ok");
  });
  engine->GET("/big", "testing.big", [](Context& c) { writeBytes(c, sizeParam(c, 100000), 1000); });
  engine->GET("/throw", "testing.throw", [](Context& c) {
    c.SetHeader("Content-Type", "text/html; charset=utf-8");
    c.Write("<p>half a page");
    throw std::runtime_error("boom: the handler failed");
  });
  engine->GET("/throw-late", "testing.throwLate", [](Context& c) {
    writeBytes(c, sizeParam(c, 20000), 1000);
    throw std::runtime_error("boom after writing");
  });
  engine->GET("/stream", "testing.stream", [](Context& c) {
    // Long enough that a client that stops reading makes the writes fail.
    writeBytes(c, sizeParam(c, std::size_t(1) << 30), 64 * 1024);
  });

  const server::RouterGroup api = engine->Group("/api/v1");
  const server::RouterGroup user = api.Group("/user");
  user.GET("/login", "testing.loginRedirect", [](Context& c) { c.Redirect(308, "/login"); });
  user.POST("/login", "testing.loginPost", [](Context& c) {
    boost::json::object fields;
    for (const char* name : {"username", "password"}) {
      if (auto value = c.PostForm(name)) fields[name] = *value;
    }
    c.JSON(200, fields);
  });
  engine->GET("/redirect", "testing.redirect", [](Context& c) {
    c.Redirect(307, std::string("/a/../b//c/?") + std::string(c.RawQuery()));
  });
  engine->POST("/redirect", "testing.redirectPost", [](Context& c) { c.Redirect(307, "/x"); });
  engine->HEAD("/redirect", "testing.redirectHead", [](Context& c) { c.Redirect(307, "/x"); });

  return engine->Run(address) ? 0 : 1;
}
