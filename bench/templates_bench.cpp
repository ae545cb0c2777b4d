// templates_bench: renders the dashboard page for 0, 10 and 1,000 budgets into a Writer that
// discards the bytes. BM_CopyPage writes the same finished page in one piece: the floor that
// rendering is compared with; BM_GetBudgets is the list copy that storage's answer costs
// (run all in one process; the machine is noisy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "htmltemplate/template.hpp"
#include "http/data.hpp"

namespace {

using tallywise::Budget;
using tallywise::Fail;
using tallywise::Result;
using tallywise::Status;
using tallywise::htmltemplate::Set;
using tallywise::htmltemplate::SourceFile;
using tallywise::htmltemplate::Value;

class DiscardWriter : public tallywise::htmltemplate::Writer {
 public:
  void Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    written += bytes.size();
  }
  std::size_t written = 0;
};

class StringWriter : public tallywise::htmltemplate::Writer {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

class BenchToken : public tallywise::Token {
 public:
  double GetExpiry() const override { return 0; }
  const std::string& GetID() const override { return id_; }
  const std::string& GetName() const override { return name_; }
  const std::string& GetUsername() const override { return name_; }

 private:
  std::string id_ = "01HZZZUSER0000000000000000";
  std::string name_ = "Ada Lovelace";
};

// Hands out a copy of a fixed list, as storage hands out a fresh one per call.
class ListModel : public tallywise::ModelService {
 public:
  explicit ListModel(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back(tallywise::Budget{"01ARZ3NDEKTSV4RRFFQ69G" + std::to_string(1000 + i),
                            "Budget " + std::to_string(i) + " & more", {}});
    }
  }
  Result<tallywise::Budget> Budget(std::string_view) override { return Fail("unused"); }
  Result<std::vector<tallywise::Budget>> BudgetsForUser(std::string_view) override {
    return list;
  }
  Status CreateUser(tallywise::User&) override { return Fail("unused"); }
  Result<tallywise::Budget> NewBudget(std::string_view, std::string_view) override {
    return Fail("unused");
  }
  Result<tallywise::User> User(std::string_view) override { return Fail("unused"); }
  Result<tallywise::Budget> BudgetOfUser(std::string_view, std::string_view) override {
    return Fail("unused");
  }
  Result<tallywise::User> UserByUsername(std::string_view) override { return Fail("unused"); }
  std::vector<tallywise::Budget> list;
};

const Set& Templates() {
  static const Set set = [] {
    static std::vector<std::string> names, sources;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(TALLYWISE_SOURCE_DIR "/web")) {
      if (e.is_regular_file() && e.path().extension() == ".html") paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      names.push_back(p.filename().string());
      sources.push_back(bytes.str());
    }
    std::vector<SourceFile> files;
    for (std::size_t i = 0; i < names.size(); ++i) files.push_back({names[i], sources[i]});
    auto parsed = Set::Parse(files);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return std::move(*parsed);
  }();
  return set;
}

void BM_RenderDashboard(benchmark::State& state) {
  const Set& set = Templates();
  ListModel model(static_cast<std::size_t>(state.range(0)));
  BenchToken token;
  const tallywise::http::TemplateData data(token, nullptr, model);
  DiscardWriter out;
  for (auto _ : state) set.Execute("dashboard", Value::Of(data), out);
  state.SetBytesProcessed(static_cast<std::int64_t>(out.written));
}

void BM_CopyPage(benchmark::State& state) {
  ListModel model(static_cast<std::size_t>(state.range(0)));
  BenchToken token;
  const tallywise::http::TemplateData data(token, nullptr, model);
  StringWriter page;
  Templates().Execute("dashboard", Value::Of(data), page);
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
  ListModel model(static_cast<std::size_t>(state.range(0)));
  BenchToken token;
  const tallywise::http::TemplateData data(token, nullptr, model);
  for (auto _ : state) benchmark::DoNotOptimize(data.GetBudgets());
}

}  // namespace

BENCHMARK(BM_GetBudgets)->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(BM_RenderDashboard)->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(BM_CopyPage)->Arg(0)->Arg(10)->Arg(1000);

BENCHMARK_MAIN();
