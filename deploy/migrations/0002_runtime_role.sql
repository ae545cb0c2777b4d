-- 0002_runtime_role: the program logs in as a runtime role of its own, with row rights on the
-- tables and nothing else; the owner role alone creates and alters objects. The role itself is
-- made by a superuser (deploy/roles.sql); migrate.sh names it in tallywise.runtime_role.

REVOKE CREATE ON SCHEMA public FROM PUBLIC;
DO $$
BEGIN
  EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
END
$$;

DO $$
DECLARE
  runtime text := coalesce(current_setting('tallywise.runtime_role', true), '');
BEGIN
  IF runtime = '' THEN
    RAISE WARNING 'no runtime role named (tallywise.runtime_role): only the owner has rights'
      USING HINT = 'apply migrations with deploy/migrate.sh';
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = runtime) THEN
    RAISE EXCEPTION 'the runtime role "%" does not exist', runtime
      USING HINT = 'create both roles first (deploy/roles.sql, deploy/README.md)';
  END IF;
  IF runtime = current_user THEN
    RAISE EXCEPTION 'the runtime role "%" is the role applying the migration', runtime
      USING HINT = 'connect as the owner role, not as the program''s role';
  END IF;
  EXECUTE format('REVOKE ALL ON ALL TABLES IN SCHEMA public FROM %I', runtime);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON users, budgets, user_budgets TO %I',
                 runtime);
  EXECUTE format('ALTER DEFAULT PRIVILEGES IN SCHEMA public '
                 'GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO %I', runtime);
END
$$;
