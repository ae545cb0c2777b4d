-- The schema as installed before schema versions were kept (deploy/schema.sql of that time),
-- kept unchanged: databases made with it exist, and deploy/migrate.sh must bring them forward.
--
-- schema.sql: the three tables Tallywise reads and writes. The program never creates or alters
-- tables; apply this once, connected as the role that is to own them (pgcluster.sh does so as
-- "tallywise").
--
-- Why it looks as it does:
--  * Identifiers are 26-character ULID texts made by the program; they are the primary keys.
--  * Non-key columns have no NOT NULL and no DEFAULT: the program writes DEFAULT for an empty
--    value and reads back what was stored, so an empty value is stored as NULL and read as
--    empty (the zero instant for last_modification).
--  * users has exactly four columns: the budget listing reads "user".* and maps every column by
--    name, so a fifth column would break it.
--  * users.email is unique. Registration looks the address up and then inserts, two separate
--    statements; without this index two simultaneous registrations with one address could both
--    succeed. With it the second insert fails with a duplicate-key error. Addresses stored as
--    NULL (an empty address) do not collide with each other.
--  * user_budgets points at both tables with foreign keys, so a membership can only name a user
--    and a budget that exist. A budget whose membership insert failed stays without one.

CREATE TABLE users (
    id       text PRIMARY KEY,
    email    text,
    password text,
    name     text
);

CREATE UNIQUE INDEX users_email_key ON users (email);

CREATE TABLE budgets (
    id                text PRIMARY KEY,
    name              text,
    last_modification timestamp with time zone
);

CREATE TABLE user_budgets (
    user_id   text NOT NULL REFERENCES users (id),
    budget_id text NOT NULL REFERENCES budgets (id),
    PRIMARY KEY (user_id, budget_id)
);
