// idconflict.hpp: telling a generated identifier that is already taken from other refusals.
//
// Every process's identifier generator draws the same seeded stream, so two instances of the
// program that make their k-th identifier in the same millisecond make the same one. The
// operations that create records (CreateUser, NewBudget) send their insert again with the next
// identifier of their own generator when the server refuses it for that reason, at most
// kIdentifierAttempts times in all, before any other statement of the operation runs. One
// process alone still hands out the same identifiers in the same order.
#pragma once

#include <string_view>

#include "tallywise.hpp"

namespace tallywise::storage {

// kIdentifierAttempts is the number of identifiers one creating operation tries.
inline constexpr int kIdentifierAttempts = 5;

// IdentifierTaken is true when `e` is the server refusing a row of `table` because its primary
// key exists already: SQLSTATE 23505 (unique violation) on the constraint "<table>_pkey", the
// name PostgreSQL gives a PRIMARY KEY declared in CREATE TABLE (deploy/schema.sql). A unique
// violation on any other index (the e-mail address) is not.
[[nodiscard]] bool IdentifierTaken(const Error& e, std::string_view table);

}  // namespace tallywise::storage
