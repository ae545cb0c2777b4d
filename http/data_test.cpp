#include "http/data.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "htmltemplate/template.hpp"

namespace {

using tallywise::Budget;
using tallywise::Fail;
using tallywise::Result;
using tallywise::Status;
using tallywise::htmltemplate::RenderError;
using tallywise::htmltemplate::Set;
using tallywise::htmltemplate::SourceFile;
using tallywise::htmltemplate::Value;
using tallywise::htmltemplate::Writer;
using tallywise::http::TemplateData;

class FixedToken : public tallywise::Token {
 public:
  FixedToken(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  double GetExpiry() const override { return 1700000000.5; }
  const std::string& GetID() const override { return id_; }
  const std::string& GetName() const override { return name_; }
  const std::string& GetUsername() const override { return username_; }

 private:
  std::string id_;
  std::string name_;
  std::string username_ = "ada@example.org";
};

// Budgets per user ID, held in memory; counts the listing calls.
class MemoryModel : public tallywise::ModelService {
 public:
  std::map<std::string, std::vector<tallywise::Budget>> budgets;
  bool failing = false;
  int listings = 0;

  Result<tallywise::Budget> Budget(std::string_view) override { return Fail("not used"); }
  Result<std::vector<tallywise::Budget>> BudgetsForUser(std::string_view id) override {
    ++listings;
    if (failing) return Fail("pg: connection refused");
    auto found = budgets.find(std::string(id));
    if (found == budgets.end()) return Fail("pg: no rows in result set");
    return found->second;
  }
  Status CreateUser(tallywise::User&) override { return Fail("not used"); }
  Result<tallywise::Budget> NewBudget(std::string_view, std::string_view) override {
    return Fail("not used");
  }
  Result<tallywise::User> User(std::string_view) override { return Fail("not used"); }
  Result<tallywise::Budget> BudgetOfUser(std::string_view, std::string_view) override {
    return Fail("not used");
  }
  Result<tallywise::User> UserByUsername(std::string_view) override { return Fail("not used"); }
};

class StringWriter : public Writer {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("TALLYWISE_SOURCE_DIR");
  return dir != nullptr ? dir : TALLYWISE_SOURCE_DIR_FALLBACK;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The page templates of web/, parsed as start-up parses them: top-level *.html, in name order.
class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(SourceDir() / "web")) {
      if (entry.is_regular_file() && entry.path().extension() == ".html") {
        paths.push_back(entry.path());
      }
    }
    std::sort(paths.begin(), paths.end());
    names_ = new std::vector<std::string>();
    sources_ = new std::vector<std::string>();
    for (const auto& path : paths) {
      names_->push_back(path.filename().string());
      sources_->push_back(ReadFile(path));
    }
    std::vector<SourceFile> files;
    for (std::size_t i = 0; i < names_->size(); ++i) files.push_back({(*names_)[i], (*sources_)[i]});
    auto set = Set::Parse(files);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    set_ = new Set(std::move(*set));
  }
  static void TearDownTestSuite() {
    delete set_;
    delete sources_;
    delete names_;
  }

  static std::string Render(std::string_view name, const Value& data) {
    StringWriter out;
    set_->Execute(name, data, out);
    return out.text;
  }

  // Compares with web/testdata/NAME; TALLYWISE_UPDATE_GOLDEN=1 rewrites the file instead.
  static void ExpectGolden(const std::string& file, const std::string& rendered) {
    const auto path = SourceDir() / "web" / "testdata" / file;
    if (std::getenv("TALLYWISE_UPDATE_GOLDEN") != nullptr) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << rendered;
      return;
    }
    EXPECT_EQ(rendered, ReadFile(path)) << "differs from " << path;
  }

  static inline std::vector<std::string>* names_ = nullptr;
  static inline std::vector<std::string>* sources_ = nullptr;
  static inline Set* set_ = nullptr;
};

const FixedToken kToken("01HZZZUSER0000000000000000", "Ada <Lovelace> & \"Co\"");

std::vector<Budget> GoldenBudgets() {
  return {Budget{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "Haushalt & Urlaub + Mehr", {}},
          Budget{"01BX5ZZKBKACTAV9WEVGEMMVRZ", "<script>alert('x')</script>", {}},
          Budget{"id with space%2F%zz", "Für's Büro", {}}};
}

TEST_F(Pages, PagesWithoutDataMatchGoldenFiles) {
  for (const char* page : {"index", "login", "register"}) {
    ExpectGolden(std::string(page) + ".html", Render(page, Value()));
  }
}

TEST_F(Pages, BudgetPagesMatchGoldenFiles) {
  MemoryModel model;
  model.budgets[kToken.GetID()] = GoldenBudgets();
  const Budget shown{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "Haushalt & Urlaub + Mehr", {}};
  struct Case {
    const char* page;
    const Budget* budget;
  };
  for (const Case& c : {Case{"dashboard", nullptr}, Case{"budget", &shown}}) {
    const TemplateData data(kToken, c.budget, model);
    model.listings = 0;
    ExpectGolden(std::string(c.page) + ".html", Render(c.page, Value::Of(data)));
    EXPECT_EQ(model.listings, 1) << c.page << ": one listing query per page view";
  }
}

TEST_F(Pages, DashboardWithoutBudgetsShowsOnlyTheNewBudgetTile) {
  MemoryModel model;
  model.budgets[kToken.GetID()] = {};
  const TemplateData data(kToken, nullptr, model);
  const std::string empty = Render("dashboard", Value::Of(data));
  ExpectGolden("dashboard-empty.html", empty);

  // A failing storage renders the same page: the error is dropped.
  model.failing = true;
  EXPECT_EQ(Render("dashboard", Value::Of(data)), empty);
}

TEST_F(Pages, PiecesAreKnownByName) {
  EXPECT_NE(Render("head", Value()).find("/static/js/main.js"), std::string::npos);
  EXPECT_NE(Render("budget-new", Value()).find("id=\"newbudgetmodal\""), std::string::npos);
  EXPECT_THROW(Render("nope", Value()), RenderError);
}

TEST(TemplateData, GetBudgetsListsTheTokensUser) {
  MemoryModel model;
  model.budgets[kToken.GetID()] = GoldenBudgets();
  model.budgets["someone else"] = {Budget{"X", "not mine", {}}};
  const TemplateData data(kToken, nullptr, model);
  const std::vector<Budget> got = data.GetBudgets();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(got[2].Name, "Für's Büro");

  model.failing = true;
  EXPECT_TRUE(data.GetBudgets().empty());
}

TEST(TemplateData, TemplatesReachOnlyTheBoundMembers) {
  MemoryModel model;
  model.budgets[kToken.GetID()] = GoldenBudgets();
  const Budget budget{"B1", "Rent", {}};
  const TemplateData data(kToken, &budget, model);
  const SourceFile files[] = {
      {"t.html",
       "{{define \"token\"}}{{.Token.GetName}}|{{.Token.GetID}}|{{.Token.GetUsername}}|"
       "{{.Token.GetExpiry}}{{end}}"
       "{{define \"budget\"}}{{.Budget.ID}} {{.Budget.Name}}{{end}}"
       "{{define \"service\"}}{{.budgetService}}{{end}}"
       "{{define \"time\"}}{{.Budget.LastModification}}{{end}}"}};
  auto set = Set::Parse(files);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  StringWriter out;
  set->Execute("token", Value::Of(data), out);
  EXPECT_EQ(out.text,
            "Ada &lt;Lovelace&gt; &amp; &#34;Co&#34;|01HZZZUSER0000000000000000|"
            "ada@example.org|1700000000.5");
  out.text.clear();
  set->Execute("budget", Value::Of(data), out);
  EXPECT_EQ(out.text, "B1 Rent");
  EXPECT_THROW(set->Execute("service", Value::Of(data), out), RenderError);
  EXPECT_THROW(set->Execute("time", Value::Of(data), out), RenderError);
}

}  // namespace
