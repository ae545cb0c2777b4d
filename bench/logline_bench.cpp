// Access-log line and static-tree lookup, each beside the obvious alternative in one run:
//   AppendLogLine            vs  the same line built with fmt and localtime_r per request
//   MemFS::Lookup            vs  a hash map from path to entry
// Every benchmark reports the heap allocations per iteration ("allocs").
#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/allocations.hpp"
#include "server/log/duration.hpp"
#include "server/log/logline.hpp"
#include "server/log/quote.hpp"
#include "server/files/memfs.hpp"

namespace {

using namespace std::chrono_literals;
using tallywise::server::LogLine;
using tallywise::server::MemFS;

using bench::AllocationCounter;

// Lives at namespace scope because Line() hands out a span over it, and a span does not keep its
// elements alive.
const std::vector<tallywise::Error> kErrors = {{"jwt: token is expired"}, {"pg: no rows"}};

// Builds the request that both log-line benchmarks format, so they work on the same data. Both
// branches of the conditional are spelled out as spans because a vector and an empty span have no
// common type to deduce; the empty span means a request without errors.
LogLine Line(bool withErrors) {
  return LogLine{std::chrono::system_clock::now(), 200, 1234567ns, "10.1.2.3", "GET",
                 "/static/css/bootstrap.min.css", "v=3",
                 withErrors ? std::span<const tallywise::Error>(kErrors)
                            : std::span<const tallywise::Error>()};
}

void BM_AppendLogLine(benchmark::State& state) {
  bool colours = state.range(0) != 0;
  bool withErrors = state.range(1) != 0;
  LogLine line = Line(withErrors);
  std::string out;
  // Reserved once before the loop; clear() keeps the capacity, so lines of up to 512 bytes are
  // appended without growing the buffer.
  out.reserve(512);
  AllocationCounter counter(state);
  for (auto _ : state) {
    out.clear();
    // Reads the clock in each iteration, as BM_FmtLogLine does, so that its price is in both
    // results and the time stamp moves on as it would in a server.
    line.end = std::chrono::system_clock::now();
    tallywise::server::AppendLogLine(out, line, colours);
    benchmark::DoNotOptimize(out.data());
  }
}
// Three runs: plain, with colours, and with errors. Compare {0, 0} with BM_FmtLogLine, which
// writes neither colours nor errors.
BENCHMARK(BM_AppendLogLine)->ArgNames({"colours", "errors"})->Args({0, 0})->Args({1, 0})->Args({0, 1});

// The straightforward way: local time converted on every request, the line formatted by fmt.
void BM_FmtLogLine(benchmark::State& state) {
  LogLine line = Line(false);
  std::string out;
  out.reserve(512);
  AllocationCounter counter(state);
  for (auto _ : state) {
    out.clear();
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    // Joins path and query into "/static/css/bootstrap.min.css?v=3", 33 characters and thus too
    // long for the usual in-object buffer of std::string. This and the quoted copy are made anew
    // on each pass, as part of the cost being compared.
    std::string path(line.path);
    path += '?';
    path += line.rawQuery;
    std::string quoted;
    tallywise::server::AppendQuoted(quoted, path);
    fmt::format_to(std::back_inserter(out), "[tallywise] {:%Y/%m/%d - %H:%M:%S} | {:>3} | {:>13} | {:>15} | {:<7} {}\n",
                   local, line.status, tallywise::server::FormatDuration(line.latency),
                   line.clientIP, line.method, quoted);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FmtLogLine);

// The shipped tree's names; the bytes do not matter to a lookup.
const char* const kNames[] = {
    "static/404.html", "static/apple-touch-icon.png", "static/browserconfig.xml",
    "static/crossdomain.xml", "static/css/bootstrap-theme.css", "static/css/bootstrap-theme.css.map",
    "static/css/bootstrap-theme.min.css", "static/css/bootstrap-theme.min.css.map",
    "static/css/bootstrap.css", "static/css/bootstrap.css.map", "static/css/bootstrap.min.css",
    "static/css/bootstrap.min.css.map", "static/css/main.css", "static/css/normalize.css",
    "static/css/normalize.min.css", "static/favicon.ico",
    "static/fonts/glyphicons-halflings-regular.eot", "static/fonts/glyphicons-halflings-regular.svg",
    "static/fonts/glyphicons-halflings-regular.ttf", "static/fonts/glyphicons-halflings-regular.woff",
    "static/fonts/glyphicons-halflings-regular.woff2", "static/humans.txt", "static/js/bootstrap.js",
    "static/js/bootstrap.min.js", "static/js/main.js", "static/js/npm.js", "static/js/plugins.js",
    "static/js/vendor/html5-3.6-respond-1.4.2.min.js", "static/js/vendor/jquery-1.11.2.min.js",
    "static/robots.txt", "static/tile-wide.png", "static/tile.png",
};

std::vector<tallywise::server::StaticFile> Files() {
  std::vector<tallywise::server::StaticFile> files;
  for (const char* name : kNames) files.push_back({name, "bytes"});
  return files;
}

// What the pages load on every view, and a miss.
constexpr std::string_view kQueries[] = {"css/bootstrap.min.css", "css/bootstrap-theme.min.css",
                                         "css/main.css", "js/bootstrap.min.js", "js/main.js",
                                         "css/nothing.css"};

void BM_MemFSLookup(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the list is built on the first call only.
  static const std::vector<tallywise::server::StaticFile> files = Files();
  auto fs = MemFS::Open(files, "static");
  if (!fs) return state.SkipWithError(fs.error().message.c_str());
  AllocationCounter counter(state);
  for (auto _ : state) {
    for (std::string_view q : kQueries) benchmark::DoNotOptimize(fs->Lookup(q));
  }
  // One iteration makes six lookups, five hits and a miss. Items per second therefore count single
  // lookups, while the reported time is for all six.
  state.SetItemsProcessed(state.iterations() * std::size(kQueries));
}
BENCHMARK(BM_MemFSLookup);

void BM_HashMapLookup(benchmark::State& state) {
  static const std::vector<tallywise::server::StaticFile> files = Files();
  std::unordered_map<std::string_view, const tallywise::server::StaticFile*> map;
  // Cuts off "static/", seven characters, so that "static/css/main.css" is found as
  // "css/main.css", the form the queries use. The map stores pointers into `files`, which must not
  // grow or shrink after this.
  for (const auto& file : files) map.emplace(file.name.substr(7), &file);
  AllocationCounter counter(state);
  for (auto _ : state) {
    for (std::string_view q : kQueries) {
      auto it = map.find(q);
      // The miss in kQueries ends here as a null pointer; reading it->second at end() would be
      // undefined.
      benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kQueries));
}
BENCHMARK(BM_HashMapLookup);

}  // namespace

// Supplies main(), which reads the command-line flags and runs the benchmarks registered above.
BENCHMARK_MAIN();
