/*
 * Renders the page templates from a fixed token and a fake storage, compares the HTML with golden
 * files, and checks which members templates can reach. Data flows from the fake model through
 * TemplateData and Value::Of into Execute, whose output a StringWriter collects. Golden files are
 * found below the source directory and are rewritten instead of compared when the update variable
 * is set. Tests that need a model build their own, so a failure injected in one does not reach
 * another.
 */
#include "http/data.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "htmltemplate/template.hpp"
#include "tests/support/fake_auth.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/string_writer.hpp"
#include "tests/support/templates.hpp"

namespace {

using tallywise::Budget;
using tallywise::htmltemplate::RenderError;
using tallywise::htmltemplate::Set;
using tallywise::htmltemplate::SourceFile;
using tallywise::htmltemplate::Value;
using tallywise::http::TemplateData;
using tallywise::testing::FakeModel;
using tallywise::testing::FakeToken;
using tallywise::testing::StringWriter;

using Op = FakeModel::Op;

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("TALLYWISE_SOURCE_DIR");
  return dir != nullptr ? dir : TALLYWISE_SOURCE_DIR_FALLBACK;
}

// A file that cannot be opened reads as empty text, so a missing golden file shows up as a
// difference. Binary mode keeps line endings as they are.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The page templates, parsed as start-up parses them.
class Pages : public ::testing::Test {
 protected:
  static std::string Render(std::string_view name, const Value& data) {
    StringWriter out;
    tallywise::testing::Templates().Execute(name, data, out);
    return out.text;
  }

  // Compares with web/testdata/NAME; TALLYWISE_UPDATE_GOLDEN=1 rewrites the file instead.
  static void ExpectGolden(const std::string& file, const std::string& rendered) {
    const auto path = SourceDir() / "web" / "testdata" / file;
    // Only the presence of the variable counts, so a value of 0 rewrites the files too.
    if (std::getenv("TALLYWISE_UPDATE_GOLDEN") != nullptr) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << rendered;
      return;
    }
    EXPECT_EQ(rendered, ReadFile(path)) << "differs from " << path;
  }
};

// The name holds angle brackets, an ampersand and quotes, so missing escaping would change the
// output; the fraction in the expiry must survive printing.
const FakeToken kToken("01HZZZUSER0000000000000000", "Ada <Lovelace> & \"Co\"", "ada@example.org",
                       1700000000.5);

// Values that need escaping: one name is a script element, and one ID holds a space, %2F and %zz,
// which is no valid percent escape.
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
  FakeModel model;
  model.budgets[kToken.GetID()] = GoldenBudgets();
  const Budget shown{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "Haushalt & Urlaub + Mehr", {}};
  struct Case {
    const char* page;
    const Budget* budget;
  };
  for (const Case& c : {Case{"dashboard", nullptr}, Case{"budget", &shown}}) {
    const TemplateData data(kToken, c.budget, model);
    // Both cases share the model, so its counter keeps growing; only the difference across Render
    // counts this page's queries.
    const int listings = model.Calls(Op::kBudgetsForUser);
    ExpectGolden(std::string(c.page) + ".html", Render(c.page, Value::Of(data)));
    EXPECT_EQ(model.Calls(Op::kBudgetsForUser) - listings, 1)
        << c.page << ": one listing query per page view";
  }
}

TEST_F(Pages, DashboardWithoutBudgetsShowsOnlyTheNewBudgetTile) {
  FakeModel model;
  model.budgets[kToken.GetID()] = {};
  const TemplateData data(kToken, nullptr, model);
  const std::string empty = Render("dashboard", Value::Of(data));
  ExpectGolden("dashboard-empty.html", empty);

  // A failing storage renders the same page: the error is dropped.
  model.FailWith(Op::kBudgetsForUser, "pg: connection refused");
  // data holds a reference to the model, so a failure set after its construction still takes
  // effect on this render.
  EXPECT_EQ(Render("dashboard", Value::Of(data)), empty);
}

TEST_F(Pages, PiecesAreKnownByName) {
  EXPECT_NE(Render("head", Value()).find("/static/js/main.js"), std::string::npos);
  EXPECT_NE(Render("budget-new", Value()).find("id=\"newbudgetmodal\""), std::string::npos);
  EXPECT_THROW(Render("nope", Value()), RenderError);
}

TEST(TemplateData, GetBudgetsListsTheTokensUser) {
  FakeModel model;
  model.budgets[kToken.GetID()] = GoldenBudgets();
  // A second user's budget lets the size check below catch a listing that ignores the user: it
  // would return 4 entries, not 3.
  model.budgets["someone else"] = {Budget{"X", "not mine", {}}};
  const TemplateData data(kToken, nullptr, model);
  const std::vector<Budget> got = data.GetBudgets();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(got[2].Name, "Für's Büro");

  model.FailWith(Op::kBudgetsForUser, "pg: connection refused");
  EXPECT_TRUE(data.GetBudgets().empty());
}

TEST(TemplateData, TemplatesReachOnlyTheBoundMembers) {
  FakeModel model;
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
  // Parsing succeeds although two of the templates name unbound members; those names fail only
  // when their template is executed.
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
  // Binding<TemplateData> lists just Token, Budget and GetBudgets, so the private service is not
  // found by name; LastModification is likewise absent from Binding<Budget>.
  EXPECT_THROW(set->Execute("service", Value::Of(data), out), RenderError);
  EXPECT_THROW(set->Execute("time", Value::Of(data), out), RenderError);
}

}  // namespace
