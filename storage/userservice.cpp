// userservice.cpp: the user operations of Repository and their statements.
#include "storage/idconflict.hpp"
#include "storage/literal.hpp"
#include "storage/model.hpp"
#include "storage/repository.hpp"

namespace tallywise::storage {

namespace statements {

namespace {
constexpr std::string_view kUserColumns =
    "SELECT \"user\".\"id\", \"user\".\"email\", \"user\".\"password\", \"user\".\"name\" "
    "FROM \"users\" AS \"user\" WHERE ";
}  // namespace

std::string SelectUser(std::string_view id) {
  return std::string(kUserColumns) + "\"user\".\"id\" = " + KeyValue(id);
}

std::string SelectUserByEmail(std::string_view username) {
  // The argument is no record field: always a literal, the empty one too.
  return std::string(kUserColumns) + "(email = " + Literal(username) + ") LIMIT 1";
}

std::string SelectUserAllColumns(std::string_view id) {
  return "SELECT \"user\".* FROM \"users\" AS \"user\" WHERE \"user\".\"id\" = " + KeyValue(id);
}

std::string InsertUser(const tallywise::User& user) {
  const Field fields[] = {{"id", user.ID},
                          {"email", user.Email},
                          {"password", user.Password},
                          {"name", user.Name}};
  return Insert("users", fields);
}

}  // namespace statements

Status Repository::CreateUser(tallywise::User& user) {
  for (int attempt = 1;; ++attempt) {
    user.ID = ids_.New();  // may throw TimeTooBig; nothing more is sent then
    RecordSink sink(user);
    auto rows = db_.Exec(statements::InsertUser(user), &sink);
    if (rows) return {};
    // Another instance took this identifier: the next one of the stream (idconflict.hpp).
    if (attempt == kIdentifierAttempts || !IdentifierTaken(rows.error(), "users")) {
      return Fail(rows.error());
    }
  }
}

Result<tallywise::User> Repository::User(std::string_view id) {
  tallywise::User user;
  RecordSink sink(user);
  if (auto s = db_.ExecOne(statements::SelectUser(id), &sink); !s) return Fail(s.error());
  return user;
}

Result<tallywise::User> Repository::UserByUsername(std::string_view username) {
  tallywise::User user;
  RecordSink sink(user);
  if (auto s = db_.ExecOne(statements::SelectUserByEmail(username), &sink); !s) {
    return Fail(s.error());
  }
  return user;
}

}  // namespace tallywise::storage
