// templates_bench: renders the dashboard page for 0, 10 and 1,000 budgets into a Writer that
// discards the bytes. BM_CopyPage writes the same finished page in one piece: the floor that
// rendering is compared with; BM_GetBudgets is the list copy that storage's answer costs
// (run all in one process; the machine is noisy).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "htmltemplate/template.hpp"
#include "http/data.hpp"
#include "tests/support/fake_auth.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/string_writer.hpp"
#include "tests/support/templates.hpp"

namespace {

using tallywise::Budget;
using tallywise::htmltemplate::Set;
using tallywise::htmltemplate::Value;
using tallywise::testing::FakeModel;
using tallywise::testing::FakeToken;
using tallywise::testing::StringWriter;
using tallywise::testing::Templates;

class DiscardWriter : public tallywise::htmltemplate::Writer {
 public:
  void Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    written += bytes.size();
  }
  std::size_t written = 0;
};

// The page data of one user with `count` budgets, which storage hands out as a fresh copy per
// call. Not const: the model counts its calls.
struct BenchData {
  explicit BenchData(std::size_t count) {
    std::vector<Budget>& list = model.budgets[token.GetID()];
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back(Budget{"01ARZ3NDEKTSV4RRFFQ69G" + std::to_string(1000 + i),
                            "Budget " + std::to_string(i) + " & more", {}});
    }
  }
  FakeToken token{"01HZZZUSER0000000000000000", "Ada Lovelace", "Ada Lovelace", 0};
  FakeModel model;
  const tallywise::http::TemplateData data{token, nullptr, model};
};

void BM_RenderDashboard(benchmark::State& state) {
  const Set& set = Templates();
  BenchData bench(static_cast<std::size_t>(state.range(0)));
  DiscardWriter out;
  for (auto _ : state) set.Execute("dashboard", Value::Of(bench.data), out);
  state.SetBytesProcessed(static_cast<std::int64_t>(out.written));
}

void BM_CopyPage(benchmark::State& state) {
  BenchData bench(static_cast<std::size_t>(state.range(0)));
  StringWriter page;
  Templates().Execute("dashboard", Value::Of(bench.data), page);
  DiscardWriter out;
  for (auto _ : state) {
    std::string copy = page.text;  // the bytes a pre-built page would still have to move
    out.Write(copy);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(out.written));
}

// The list copy alone, which every rendering pays for through GetBudgets.
void BM_GetBudgets(benchmark::State& state) {
  BenchData bench(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bench.data.GetBudgets());
}

}  // namespace

BENCHMARK(BM_GetBudgets)->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(BM_RenderDashboard)->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(BM_CopyPage)->Arg(0)->Arg(10)->Arg(1000);

BENCHMARK_MAIN();
