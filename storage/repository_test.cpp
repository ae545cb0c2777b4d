#include "storage/repository.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fakes.hpp"
#include "storage/idconflict.hpp"
#include "pgwire/testcluster.hpp"
#include "ulid/ulid.hpp"

namespace {

using namespace tallywise;
using namespace std::string_literals;

// RecordingIDs hands out identifiers and remembers the last one. Every process's generator
// draws the same seeded stream, so test processes running at once against the shared cluster
// would make equal identifiers in the same millisecond; the random part is replaced by one of
// this process's own.
class RecordingIDs : public IDGenerator {
 public:
  std::string New() override {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    last = inner->New();
    for (std::size_t i = 10; i < last.size(); ++i) last[i] = kAlphabet[random() % 32];
    return last;
  }
  std::unique_ptr<ulid::UlidGenerator> inner = std::move(*ulid::NewGenerator());
  std::random_device device;
  std::mt19937_64 random{(static_cast<std::uint64_t>(device()) << 32) ^ device()};
  std::string last;
};

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CLUSTER(cluster);
    address = cluster.address;
    db = pgwire::Connect(cluster.address, "tallywise", cluster.appPassword, "tallywise");
    repo = std::make_unique<storage::Repository>(*db, ids);
  }
  // A fresh address, so tests sharing the cluster never collide.
  std::string Email() { return "u" + ids.New() + "@example.org"; }
  User MakeUser(std::string name = "Ada") {
    User u{"ignored", Email(), "$2a$10$hash", std::move(name), {}};
    auto s = repo->CreateUser(u);
    EXPECT_TRUE(s) << s.error().message;
    return u;
  }

  std::string address;
  RecordingIDs ids;
  std::unique_ptr<pgwire::DB> db;
  std::unique_ptr<storage::Repository> repo;
};

TEST_F(RepositoryTest, CreateUserThenFindIt) {
  User u{"01OLDIDOLDIDOLDIDOLDIDOLDI", Email(), "$2a$10$hash", "O'Brien \\ \xc3\xa9", {}};
  ASSERT_TRUE(repo->CreateUser(u));
  EXPECT_EQ(u.ID, ids.last) << "the caller's id is replaced";
  EXPECT_NE(u.ID, "01OLDIDOLDIDOLDIDOLDIDOLDI");

  for (auto found : {repo->User(u.ID), repo->UserByUsername(u.Email)}) {
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->ID, u.ID);
    EXPECT_EQ(found->Email, u.Email);
    EXPECT_EQ(found->Password, u.Password);
    EXPECT_EQ(found->Name, "O'Brien \\ \xc3\xa9");
    EXPECT_TRUE(found->Budgets.empty());
  }
}

TEST_F(RepositoryTest, EmptyFieldsAndNulBytes) {
  User u{"", "", "$2a$10$hash", "", {}};
  ASSERT_TRUE(repo->CreateUser(u));
  auto found = repo->User(u.ID);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->Email, "");  // stored as NULL, read back empty
  EXPECT_EQ(found->Name, "");

  std::string email = Email();
  User withNul{"", email.substr(0, 3) + '\0' + email.substr(3), "p", "a\0b"s, {}};
  ASSERT_TRUE(repo->CreateUser(withNul));
  auto byEmail = repo->UserByUsername(email);
  ASSERT_TRUE(byEmail) << byEmail.error().message;
  EXPECT_EQ(byEmail->Name, "ab");
}

TEST_F(RepositoryTest, LookupsThatFindNothing) {
  User u = MakeUser();
  std::string upper = u.Email;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Error error;
  };
  const Case cases[] = {
      {"budget by empty id", repo->Budget("").error()},
      {"budget unknown", repo->Budget("nope").error()},
      {"user by empty id", repo->User("").error()},
      {"user unknown", repo->User("nope").error()},
      {"e-mail in other case", repo->UserByUsername(upper).error()},
      {"e-mail with blank", repo->UserByUsername(" " + u.Email).error()},
      {"empty e-mail never matches a NULL one", repo->UserByUsername("").error()},
      {"listing for unknown user", repo->BudgetsForUser("nope").error()},
      {"listing for empty id", repo->BudgetsForUser("").error()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message, "pg: no rows in result set") << c.name;
    EXPECT_EQ(c.error.kind, ErrorKind::kNoRows) << c.name;
  }
}

TEST_F(RepositoryTest, BudgetsBelongToTheirUsers) {
  User ada = MakeUser("Ada"), bob = MakeUser("Bob"), eve = MakeUser("Eve");
  auto home = repo->NewBudget("Home", ada.ID);
  auto trip = repo->NewBudget("Trip", ada.ID);
  auto again = repo->NewBudget("Home", ada.ID);
  auto bobs = repo->NewBudget("Bob's", bob.ID);
  for (auto* b : {&home, &trip, &again, &bobs}) ASSERT_TRUE(*b) << b->error().message;
  EXPECT_NE(home->ID, again->ID) << "same name, second budget";
  EXPECT_EQ(home->Name, "Home");
  EXPECT_TRUE(home->LastModification.IsZero()) << "no default: NULL reads as the zero instant";

  auto listing = [&](const User& u) {
    auto list = repo->BudgetsForUser(u.ID);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> names;
    for (const Budget& b : *list) names.push_back(b.Name);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listing(ada), (std::vector<std::string>{"Home", "Home", "Trip"}));
  EXPECT_EQ(listing(bob), (std::vector<std::string>{"Bob's"}));
  EXPECT_EQ(listing(eve), (std::vector<std::string>{}));

  auto read = repo->Budget(bobs->ID);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->ID, bobs->ID);
  EXPECT_EQ(read->Name, "Bob's");
  EXPECT_TRUE(read->LastModification.IsZero());
}

TEST_F(RepositoryTest, BudgetOfUserNeedsTheMembership) {
  User ada = MakeUser("Ada"), bob = MakeUser("Bob");
  auto home = repo->NewBudget("Home", ada.ID);
  ASSERT_TRUE(home) << home.error().message;

  auto own = repo->BudgetOfUser(home->ID, ada.ID);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->ID, home->ID);
  EXPECT_EQ(own->Name, "Home");

  // Another user's budget and an unknown one give the same error.
  const Error others = repo->BudgetOfUser(home->ID, bob.ID).error();
  const Error unknown = repo->BudgetOfUser("nope", bob.ID).error();
  const Error empty = repo->BudgetOfUser("", "").error();
  for (const Error& e : {others, unknown, empty}) {
    EXPECT_EQ(e.message, "pg: no rows in result set");
    EXPECT_EQ(e.kind, ErrorKind::kNoRows);
  }
}

TEST_F(RepositoryTest, NewBudgetWithEmptyName) {
  User u = MakeUser();
  auto b = repo->NewBudget("", u.ID);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->Name, "");
  auto list = repo->BudgetsForUser(u.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, b->ID);
}

TEST_F(RepositoryTest, ServerRejections) {
  User u = MakeUser();
  const std::string addr = " (addr=\"" + address + "\")";

  // Unknown user: the membership insert fails on the foreign key, and the budget row goes
  // with it (one transaction).
  auto orphan = repo->NewBudget("Orphan", "no-such-user");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message.rfind("ERROR #23503 ", 0), 0u) << orphan.error().message;
  EXPECT_TRUE(orphan.error().message.ends_with(addr)) << orphan.error().message;
  EXPECT_EQ(orphan.error().kind, ErrorKind::kServer);
  auto left = repo->Budget(ids.last);
  ASSERT_FALSE(left) << "no budget without its membership row";
  EXPECT_EQ(left.error().kind, ErrorKind::kNoRows);

  // Empty user id: DEFAULT gives NULL in a key column.
  auto noUser = repo->NewBudget("x", "");
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().message.rfind("ERROR #23502 ", 0), 0u) << noUser.error().message;

  // The same address twice: the unique index turns the second registration away.
  User twin{"", u.Email, "p", "Twin", {}};
  auto dup = repo->CreateUser(twin);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("ERROR #23505 ", 0), 0u) << dup.error().message;
  EXPECT_FALSE(repo->User(twin.ID)) << "nothing stored under the new id";

  // The pool keeps working after server errors.
  EXPECT_TRUE(repo->User(u.ID));
}

TEST_F(RepositoryTest, BudgetsPerUserAreBounded) {
  User u = MakeUser(), other = MakeUser();
  // All but one of the allowed budgets, stored directly.
  const std::string held = fmt::format(
      "WITH b AS (INSERT INTO budgets (id, name) SELECT '{0}' || i, 'held' FROM "
      "generate_series(2, {1}) AS i RETURNING id) INSERT INTO user_budgets (user_id, budget_id) "
      "SELECT '{0}', id FROM b",
      u.ID, kMaxBudgetsPerUser);
  ASSERT_TRUE(db->Exec(held, nullptr));
  auto last = repo->NewBudget("last", u.ID);
  ASSERT_TRUE(last) << last.error().message;

  auto refused = repo->NewBudget("one too many", u.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kLimit);
  EXPECT_EQ(refused.error().message, "user " + u.ID + " has 1000 budgets; 1000 is the most allowed");
  EXPECT_EQ(repo->BudgetsForUser(u.ID)->size(), kMaxBudgetsPerUser);
  EXPECT_FALSE(repo->Budget(ids.last)) << "nothing stored";
  EXPECT_TRUE(repo->NewBudget("own", other.ID)) << "each user has a bound of their own";
}

TEST_F(RepositoryTest, ClockOutOfRangeWritesNothing) {
  const base::FakeClock pastClock(std::chrono::seconds(-10));
  auto past = ulid::NewGenerator(pastClock);
  storage::Repository stuck(*db, **past);
  User u{"", Email(), "p", "n", {}};
  EXPECT_THROW((void)stuck.CreateUser(u), ulid::TimeTooBig);
  EXPECT_FALSE(repo->UserByUsername(u.Email));
  User owner = MakeUser();
  EXPECT_THROW((void)stuck.NewBudget("b", owner.ID), ulid::TimeTooBig);
  auto list = repo->BudgetsForUser(owner.ID);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace

namespace {

// The clock stands still at one millisecond, chosen at random per test in the year 2100, so
// that same-seed generators collide every time and other tests' rows are out of the way.
std::chrono::microseconds RandomMillisecondIn2100() {
  std::random_device device;
  return std::chrono::seconds(4102444800 + static_cast<std::int64_t>(device() % 31'000'000)) +
         std::chrono::milliseconds(device() % 1000);
}

// TracingIDs hands out a real generator's identifiers and remembers each, in order.
class TracingIDs : public IDGenerator {
 public:
  explicit TracingIDs(const base::Clock& clock) : inner(std::move(*ulid::NewGenerator(clock))) {}
  std::string New() override { return drawn.emplace_back(inner->New()); }
  std::unique_ptr<ulid::UlidGenerator> inner;
  std::vector<std::string> drawn;
};

// Instances of the program: each its own generator, all of the same seed and clock, one
// database. Owners of budgets come from a generator of their own (random parts).
class SameSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CLUSTER(cluster);
    db = pgwire::Connect(cluster.address, "tallywise", cluster.appPassword, "tallywise");
    owners = std::make_unique<storage::Repository>(*db, ownerIDs);
    owner = NewUser("Owner");
    ASSERT_TRUE(owners->CreateUser(owner));
  }
  // Stream is what one same-seed generator makes in this millisecond, in order.
  std::vector<std::string> Stream(std::size_t n) {
    auto reference = std::move(*ulid::NewGenerator(clock));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(reference->New());
    return ids;
  }
  User NewUser(std::string name) {
    return User{"", "u" + ownerIDs.New() + "@example.org", "$2a$10$hash", std::move(name), {}};
  }
  // Create makes one user or one budget of `owner` and returns its identifier.
  Result<std::string> Create(storage::Repository& repo, bool budget) {
    if (budget) {
      auto b = repo.NewBudget("Shared", owner.ID);
      if (!b) return Fail(b.error());
      return b->ID;
    }
    User u = NewUser("Twin");
    if (auto s = repo.CreateUser(u); !s) return Fail(s.error());
    return u.ID;
  }
  std::size_t OwnerBudgets() {
    auto list = owners->BudgetsForUser(owner.ID);
    EXPECT_TRUE(list) << list.error().message;
    return list ? list->size() : 0;
  }

  base::FakeClock clock{RandomMillisecondIn2100()};
  RecordingIDs ownerIDs;
  std::unique_ptr<pgwire::DB> db;
  std::unique_ptr<storage::Repository> owners;
  User owner;
};

struct TableCase {
  const char* table;
  bool budget;
};
constexpr TableCase kTables[] = {{"users", false}, {"budgets", true}};

TEST_F(SameSeedTest, LockStepCreationsAllSucceedOnTheNextIdentifier) {
  for (const TableCase& c : kTables) {
    clock.Set(RandomMillisecondIn2100());
    TracingIDs idsA(clock), idsB(clock);
    storage::Repository a(*db, idsA), b(*db, idsB);
    const std::size_t before = OwnerBudgets();
    constexpr std::size_t kRounds = 6;
    const auto stream = Stream(2 * kRounds + 1);

    // A's k-th identifier is B's k-th: after the first, every creation meets the identifier
    // the other instance just stored and goes on with its own next one.
    std::vector<std::string> made;
    for (std::size_t i = 0; i < 2 * kRounds; ++i) {
      auto id = Create(i % 2 == 0 ? a : b, c.budget);
      ASSERT_TRUE(id) << c.table << " #" << i << ": " << id.error().message;
      made.push_back(*id);
    }
    EXPECT_EQ(made, std::vector<std::string>(stream.begin(), stream.begin() + 2 * kRounds))
        << c.table;
    // Each instance drew its own stream in order, nothing skipped or repeated.
    for (const TracingIDs* ids : {&idsA, &idsB}) {
      EXPECT_EQ(ids->drawn, std::vector<std::string>(stream.begin(),
                                                     stream.begin() + ids->drawn.size()))
          << c.table;
    }
    if (c.budget) {
      EXPECT_EQ(OwnerBudgets(), before + 2 * kRounds) << "every membership row";
    }
  }
}

TEST_F(SameSeedTest, RetriesAreBounded) {
  for (const TableCase& c : kTables) {
    clock.Set(RandomMillisecondIn2100());
    TracingIDs idsA(clock), idsC(clock);
    storage::Repository a(*db, idsA), late(*db, idsC);
    constexpr auto kAttempts = static_cast<std::size_t>(storage::kIdentifierAttempts);
    for (std::size_t i = 0; i <= kAttempts; ++i) ASSERT_TRUE(Create(a, c.budget)) << c.table;
    const std::size_t before = OwnerBudgets();

    // Every identifier a fresh same-seed instance tries is taken: the primary key's refusal
    // comes back, and for a budget no membership row is written.
    auto refused = Create(late, c.budget);
    ASSERT_FALSE(refused) << c.table;
    EXPECT_EQ(refused.error().sqlstate, "23505") << refused.error().message;
    EXPECT_EQ(refused.error().constraint, std::string(c.table) + "_pkey");
    EXPECT_EQ(idsC.drawn.size(), kAttempts) << c.table;
    EXPECT_EQ(OwnerBudgets(), before) << c.table;

    // The next operation goes on from there in the stream and finds a free identifier.
    auto next = Create(late, c.budget);
    ASSERT_TRUE(next) << c.table << ": " << next.error().message;
    EXPECT_EQ(*next, Stream(kAttempts + 2).back()) << c.table;
  }
}

TEST_F(SameSeedTest, TakenAddressIsNotRetried) {
  const base::FakeClock otherClock(RandomMillisecondIn2100());
  TracingIDs idsA(clock), idsB(otherClock);
  storage::Repository a(*db, idsA), b(*db, idsB);
  User first = NewUser("First");
  ASSERT_TRUE(a.CreateUser(first));

  User twin{"", first.Email, "p", "Twin", {}};
  auto refused = b.CreateUser(twin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate, "23505") << refused.error().message;
  EXPECT_EQ(refused.error().constraint, "users_email_key");
  EXPECT_EQ(idsB.drawn.size(), 1u) << "one identifier, one statement";
  EXPECT_EQ(twin.ID, idsB.drawn.front());
}

TEST_F(RepositoryTest, PingReachesTheServerOrFails) {
  ASSERT_TRUE(repo->Ping());
  // Nothing listens on port 1: the connect is refused, and that is Ping's answer.
  auto nowhere = pgwire::Connect("127.0.0.1:1", "tallywise", "x", "tallywise");
  storage::Repository unreachable(*nowhere, ids);
  const Status down = unreachable.Ping();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("Connection refused"), std::string::npos)
      << down.error().message;
}

}  // namespace
