-- schema.sql: the whole schema of Tallywise for a new, empty database, at the version recorded
-- at its end. deploy/migrate.sh applies it (in one transaction, connected as the owner role)
-- when the database has no tables yet; databases that exist are brought forward by the files
-- in deploy/migrations/ instead. A change to the schema is a new migration file and the same
-- change here, with its version added to the rows at the end. The program never creates or
-- alters tables.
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
--  * The tables belong to the owner role. The runtime role (the setting tallywise.runtime_role,
--    which migrate.sh sets) may read and write their rows and nothing else; nobody else may
--    create anything in the database.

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

-- The versions this schema is at; migrate.sh applies only files of later versions.
CREATE TABLE schema_migrations (
    version    integer PRIMARY KEY,
    name       text NOT NULL,
    applied_at timestamp with time zone NOT NULL DEFAULT now()
);

-- Only the owner creates objects: not in the schema, not as temporary tables.
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
DO $$
BEGIN
  EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
END
$$;

-- The runtime role's row rights (the same block as migration 0002).
DO $$
DECLARE
  runtime text := coalesce(current_setting('tallywise.runtime_role', true), '');
BEGIN
  IF runtime = '' THEN
    RAISE WARNING 'no runtime role named (tallywise.runtime_role): only the owner has rights'
      USING HINT = 'apply the schema with deploy/migrate.sh';
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = runtime) THEN
    RAISE EXCEPTION 'the runtime role "%" does not exist', runtime
      USING HINT = 'create both roles first (deploy/roles.sql, deploy/README.md)';
  END IF;
  IF runtime = current_user THEN
    RAISE EXCEPTION 'the runtime role "%" is the role applying the schema', runtime
      USING HINT = 'connect as the owner role, not as the program''s role';
  END IF;
  EXECUTE format('REVOKE ALL ON ALL TABLES IN SCHEMA public FROM %I', runtime);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON users, budgets, user_budgets TO %I',
                 runtime);
  -- Tables of later migrations get the same rights; schema_migrations is not one of them.
  EXECUTE format('ALTER DEFAULT PRIVILEGES IN SCHEMA public '
                 'GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO %I', runtime);
END
$$;

INSERT INTO schema_migrations (version, name) VALUES
    (1, 'tables'),
    (2, 'runtime_role');
