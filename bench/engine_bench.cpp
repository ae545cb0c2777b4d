// A full request through the engine (parsing, routing, the access log and recovery steps, the
// handler, the answer's bytes), without network: Engine::ServeInMemory on one connection
// of kPipelined requests. Compares a small static file with the unknown-path answer.
//
// The access log is part of the measured path; standard output goes to /dev/null while the
// benchmarks run, and the table to the original standard output.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "server/engine/engine.hpp"

namespace {

using tallywise::server::Engine;

constexpr int kPipelined = 64;

const tallywise::server::StaticFile kFiles[] = {
    {"static/css/main.css", "body { color: black; margin: 0 auto; max-width: 60em; }\n"},
    {"static/robots.txt", "# robots.txt\nUser-agent: *\nDisallow:\n"},
};

Engine& engine() {
  static std::unique_ptr<Engine> instance = [] {
    tallywise::server::SetMode(tallywise::server::Mode::kRelease);
    auto e = Engine::Default(tallywise::base::ProcessEnv());
    e->StaticFS("/static", kFiles, "static");
    e->GET("/", "index", [](tallywise::server::Context& c) { c.Write("index"); });
    return e;
  }();
  return *instance;
}

std::string pipelined(std::string_view request) {
  std::string all;
  for (int i = 0; i < kPipelined; ++i) all.append(request);
  return all;
}

void serve(benchmark::State& state, std::string_view request) {
  const std::string input = pipelined(request);
  std::string out;
  for (auto _ : state) {
    out.clear();
    engine().ServeInMemory(input, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kPipelined);
}

void BM_StaticFile(benchmark::State& state) {
  serve(state, "GET /static/css/main.css HTTP/1.1\r\nHost: localhost:1323\r\n"
               "User-Agent: bench\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_StaticFile);

void BM_NotFound(benchmark::State& state) {
  serve(state, "GET /nothing/here HTTP/1.1\r\nHost: localhost:1323\r\n"
               "User-Agent: bench\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_NotFound);

// Interleaved repetitions (A B A B) so that the machine's noise hits both alike.
void BM_StaticFileAgain(benchmark::State& state) { BM_StaticFile(state); }
BENCHMARK(BM_StaticFileAgain);
void BM_NotFoundAgain(benchmark::State& state) { BM_NotFound(state); }
BENCHMARK(BM_NotFoundAgain);

}  // namespace

int main(int argc, char** argv) {
  const int table = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  std::ofstream out("/proc/self/fd/" + std::to_string(table));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
