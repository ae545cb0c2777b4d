// persistence_bench: Repository::BudgetsForUser (two simple-protocol statements) through the
// pool from 20 threads. The server and the user come from the environment, set by
// persistence_bench.sh: TALLYWISE_DB_HOST, TALLYWISE_DB_PASS, BENCH_USER_ID.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pgwire/db.hpp"
#include "storage/repository.hpp"
#include "ulid/ulid.hpp"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Shared {
  std::unique_ptr<tallywise::pgwire::DB> db = tallywise::pgwire::Connect(
      Env("TALLYWISE_DB_HOST"), "tallywise", Env("TALLYWISE_DB_PASS"), "tallywise");
  std::unique_ptr<tallywise::ulid::UlidGenerator> ids =
      std::move(*tallywise::ulid::NewGenerator());
  tallywise::storage::Repository repo{*db, *ids};
  std::string user = Env("BENCH_USER_ID");
};

Shared& Get() {
  static Shared shared;
  return shared;
}

void BM_BudgetsForUser(benchmark::State& state) {
  Shared& s = Get();
  for (auto _ : state) {
    auto list = s.repo.BudgetsForUser(s.user);
    if (!list) {
      state.SkipWithError(list.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BudgetsForUser)->Threads(20)->UseRealTime()->MinTime(8);

}  // namespace

BENCHMARK_MAIN();
