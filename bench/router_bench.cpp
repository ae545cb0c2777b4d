// Router lookups over the application's route table, side by side for a few request paths,
// and URL-encoded form decoding. Each benchmark reports "allocs" per iteration, counted by a
// replaced global operator new, to show that lookups allocate nothing.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "server/request/form.hpp"
#include "server/routing/router.hpp"

#include "bench/allocations.hpp"

namespace {

using tallywise::bench::Allocations;
using tallywise::server::FormValues;
using tallywise::server::Params;
using tallywise::server::Router;

// The table is built on the first call and kept until the process ends, so every benchmark
// searches the same routes and building it is paid for once.
const Router& AppRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    const char* routes[][2] = {
        {"GET", "/static/*filepath"},    {"HEAD", "/static/*filepath"},
        {"GET", "/"},                    {"GET", "/login"},
        {"GET", "/register"},            {"GET", "/dashboard"},
        {"GET", "/budget/:budgetid"},    {"GET", "/budgets/:budgetid"},
        {"GET", "/api/v1/user/logout"},  {"GET", "/api/v1/user/login"},
        {"POST", "/api/v1/user/login"},  {"POST", "/api/v1/user/register"},
        {"POST", "/api/v1/budget/new"},
    };
    int i = 0;
    for (auto& route : routes) {
      if (!r->Add(route[0], route[1], i++)) std::abort();
    }
    return r;
  }();
  return *router;
}

void Lookup(benchmark::State& state, const char* method, const char* path) {
  const Router& router = AppRouter();
  std::string p = path;
  Params params;
  // Read only after the router, the path string and the Params exist, so that their allocations
  // are not charged to the lookups.
  long before = Allocations();
  for (auto _ : state) {
    Router::Match m = router.Find(method, p, params);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(params);
  }
  // kAvgIterations divides the total by the iteration count: 500 allocations in 1,000 iterations
  // would show as 0.5.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(Allocations() - before), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(Lookup, root, "GET", "/");
BENCHMARK_CAPTURE(Lookup, dashboard, "GET", "/dashboard");
BENCHMARK_CAPTURE(Lookup, budget_param, "GET", "/budget/01HQZX8K3N2V7W5Y9T4R6M0PJS");
BENCHMARK_CAPTURE(Lookup, static_file, "GET", "/static/css/bootstrap.min.css");
BENCHMARK_CAPTURE(Lookup, api_login_post, "POST", "/api/v1/user/login");
// No route in the table starts with /wp-admin, so this measures a miss.
BENCHMARK_CAPTURE(Lookup, not_found, "GET", "/wp-admin/setup.php");
BENCHMARK_CAPTURE(Lookup, trailing_slash, "GET", "/dashboard/");

void ParseLoginForm(benchmark::State& state, const char* body) {
  FormValues form;
  std::string b = body;
  // Minus one marks that the warm-up parse has not run yet; the first pass replaces it with the
  // real count.
  long before = -1;
  for (auto _ : state) {
    if (before < 0) {
      // The first parse sizes the reused object; count from the second on.
      (void)tallywise::server::ParseFormBody("application/x-www-form-urlencoded", b, form);
      before = Allocations();
    }
    auto s = tallywise::server::ParseFormBody("application/x-www-form-urlencoded", b, form);
    benchmark::DoNotOptimize(s);
    // The field is read inside the loop, so whatever Get allocates is counted too.
    benchmark::DoNotOptimize(form.Get("password"));
  }
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(Allocations() - before), benchmark::Counter::kAvgIterations);
}

// The %40 makes the decoder handle an escape; the next body adds plus signs and a third field.
BENCHMARK_CAPTURE(ParseLoginForm, plain, "username=ada%40example.org&password=correct-horse");
BENCHMARK_CAPTURE(ParseLoginForm, register_form,
                  "email=ada%40example.org&password=correct+horse+battery&name=Ada+Lovelace");

}  // namespace

BENCHMARK_MAIN();
