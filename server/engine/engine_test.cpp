#include "server/engine/engine.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/fakes.hpp"

namespace tallywise::server {
namespace {

using namespace std::chrono_literals;

// The engines' Env: fake clocks, and the log lines kept instead of printed. Lives as long as the
// process, as an engine's Env must outlive its connections.
base::FakeEnv& fakeEnv() {
  static base::FakeEnv* env = new base::FakeEnv();
  return *env;
}

// The body of the single answer in `raw`, or the status line when it is not a 200.
std::string bodyOf(const std::string& raw) {
  if (!raw.starts_with("HTTP/1.1 200 ")) return raw.substr(0, raw.find("\r\n"));
  return raw.substr(raw.find("\r\n\r\n") + 4);
}

std::string serve(Engine& engine, std::string_view method, std::string_view path) {
  std::string out;
  engine.ServeInMemory(std::string(method) + " " + std::string(path) +
                               " HTTP/1.1\r\nHost: t\r\n\r\n",
                           out);
  return out;
}

TEST(Engine, GroupsJoinTheirPrefixes) {
  SetMode(Mode::kRelease);
  auto engine = Engine::Default(fakeEnv().env);
  const RouterGroup api = engine->Group("/api/v1");
  api.Group("/user").GET("/login", "login", [](Context& c) { c.Write("login"); });
  api.Group("budget/").POST("new", "new", [](Context& c) { c.Write("new"); });
  engine->Group("/a").GET("/b/", "slash", [](Context& c) { c.Write("slash"); });
  engine->Group("/x/../y").HEAD("/z", "head", [](Context& c) { c.Write("head"); });

  const struct {
    std::string_view method, path, result;
  } cases[] = {
      {"GET", "/api/v1/user/login", "login"},
      {"POST", "/api/v1/budget/new", "new"},
      {"GET", "/a/b/", "slash"},            // a trailing slash of the route is kept
      {"GET", "/a/b", "HTTP/1.1 301 Moved Permanently"},
      {"HEAD", "/y/z", ""},                 // HEAD: no body
      {"GET", "/api/v1/user", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyOf(serve(*engine, c.method, c.path)), c.result) << c.method << " " << c.path;
  }
}

TEST(Engine, LargeStaticFileWithoutNetworkComesFromMemory) {
  // Without a network the large body is written from memory, framed as any other.
  SetMode(Mode::kRelease);
  auto engine = Engine::Default(fakeEnv().env);
  const std::string large(200 << 10, 'z');
  const StaticFile files[] = {{"static/large.txt", large}};
  engine->StaticFS("/static", files, "static");
  EXPECT_EQ(bodyOf(serve(*engine, "GET", "/static/large.txt")), large);
  const std::string head = serve(*engine, "HEAD", "/static/large.txt");
  EXPECT_NE(head.find("Content-Length: 204800\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST(Engine, PipelinedRequestsWithoutNetwork) {
  SetMode(Mode::kRelease);
  auto engine = Engine::Default(fakeEnv().env);
  engine->GET("/budget/:budgetid", "budget", [](Context& c) { c.Write(c.Param("budgetid")); });
  std::string out;
  engine->ServeInMemory("GET /budget/a HTTP/1.1\r\nHost: t\r\n\r\n"
                            "GET /budget/b%20c HTTP/1.1\r\nHost: t\r\n\r\n",
                            out);
  // The parameter comes from the decoded path; the second answer follows the first.
  EXPECT_NE(out.find("Content-Length: 1\r\n\r\na"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Content-Length: 3\r\n\r\nb c")) << out;
}

TEST(Engine, LogsThroughItsEnv) {
  // The Date header and the access line's time are the wall clock's, the latency the monotonic
  // clock's; a failing handler's report goes to the error stream with the wall clock's time.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  SetMode(Mode::kRelease);
  base::FakeEnv& fake = fakeEnv();
  auto engine = Engine::Default(fake.env);
  engine->GET("/slow", "slow", [&fake](Context& c) {
    fake.monotonic.Advance(1500us);
    c.Write("done");
  });
  engine->GET("/fails", "fails", [](Context&) -> void { throw std::runtime_error("broken"); });
  fake.wall.Set(1714568645s + 678ms);
  (void)fake.log.TakeOut();
  (void)fake.log.TakeErr();

  const std::string answer = serve(*engine, "GET", "/slow?a=1");
  EXPECT_NE(answer.find("\r\nDate: Wed, 01 May 2024 13:04:05 GMT\r\n"), std::string::npos)
      << answer;
  EXPECT_EQ(fake.log.TakeOut(),
            "[tallywise] 2024/05/01 - 13:04:05 | 200 |         1.5ms |       127.0.0.1 |"
            " GET      \"/slow?a=1\"\n");
  EXPECT_EQ(fake.log.TakeErr(), "");

  EXPECT_TRUE(
      serve(*engine, "GET", "/fails").starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(fake.log.TakeOut().starts_with("[tallywise] 2024/05/01 - 13:04:05 | 500 |"));
  const std::string report = fake.log.TakeErr();
  EXPECT_NE(report.find("[Recovery] 2024/05/01 - 13:04:05 panic recovered:\nbroken\n"),
            std::string::npos)
      << report;
}

using EngineDeathTest = ::testing::Test;

TEST(EngineDeathTest, DuplicateRoutePanics) {
  SetMode(Mode::kRelease);
  EXPECT_EXIT(
      {
        auto engine = Engine::Default(fakeEnv().env);
        engine->GET("/login", "a", [](Context&) {});
        engine->GET("/login", "b", [](Context&) {});
      },
      ::testing::ExitedWithCode(2), "panic: .*/login");
}

TEST(EngineDeathTest, StaticMountWithParameterPanics) {
  SetMode(Mode::kRelease);
  EXPECT_EXIT(
      {
        auto engine = Engine::Default(fakeEnv().env);
        engine->StaticFS("/static/:x", {}, "static");
      },
      ::testing::ExitedWithCode(2), "panic: URL parameters can not be used");
}

}  // namespace
}  // namespace tallywise::server
