-- 0003_sharing: budgets shared by several people: a role per membership, at least one owner
-- per budget, invitation links, the activity log, "sign out everywhere" and one-time form keys.
-- Every statement may run again without harm.

-- A member's role in a budget. Memberships from before roles existed, and every membership
-- the budget-creation statement inserts (it names only the two key columns), are the owner's.
ALTER TABLE user_budgets
    ADD COLUMN IF NOT EXISTS role text NOT NULL DEFAULT 'owner'
        CONSTRAINT user_budgets_role_check CHECK (role IN ('owner', 'editor', 'viewer'));

-- Versions of the rows the sharing pages edit: a write names the version it was shown and is
-- refused when the row has changed since (a conflict, never a silent overwrite).
ALTER TABLE budgets ADD COLUMN IF NOT EXISTS version bigint NOT NULL DEFAULT 1;
ALTER TABLE user_budgets ADD COLUMN IF NOT EXISTS version bigint NOT NULL DEFAULT 1;

-- A budget with members keeps at least one owner among them. Checked at commit, so that one
-- transaction may hand ownership over, or delete a budget together with its memberships. A
-- budget left with no members at all (the budget-creation statements leave one so when the
-- membership insert fails) is not refused here; the program never lets a last owner go.
CREATE OR REPLACE FUNCTION user_budgets_keep_an_owner() RETURNS trigger
    LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS (SELECT FROM user_budgets WHERE budget_id = OLD.budget_id)
     AND NOT EXISTS (SELECT FROM user_budgets
                     WHERE budget_id = OLD.budget_id AND role = 'owner') THEN
    RAISE EXCEPTION 'budget % would have no owner', OLD.budget_id
      USING ERRCODE = 'integrity_constraint_violation', CONSTRAINT = 'user_budgets_one_owner';
  END IF;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS user_budgets_one_owner ON user_budgets;
CREATE CONSTRAINT TRIGGER user_budgets_one_owner
    AFTER UPDATE OR DELETE ON user_budgets
    DEFERRABLE INITIALLY DEFERRED
    FOR EACH ROW EXECUTE FUNCTION user_budgets_keep_an_owner();

-- Invitation links. The link carries a random token; only its SHA-256 digest is stored, so
-- the table alone lets nobody in. A link is used once, until expires_at, unless revoked.
CREATE TABLE IF NOT EXISTS invitations (
    id         text PRIMARY KEY,
    budget_id  text NOT NULL REFERENCES budgets (id) ON DELETE CASCADE,
    token_hash bytea NOT NULL CONSTRAINT invitations_token_hash_key UNIQUE
                     CONSTRAINT invitations_token_hash_check CHECK (length(token_hash) = 32),
    role       text NOT NULL CONSTRAINT invitations_role_check
                     CHECK (role IN ('owner', 'editor', 'viewer')),
    created_by text REFERENCES users (id) ON DELETE SET NULL,
    created_at timestamp with time zone NOT NULL DEFAULT now(),
    expires_at timestamp with time zone NOT NULL,
    used_at    timestamp with time zone,
    used_by    text REFERENCES users (id) ON DELETE SET NULL,
    revoked_at timestamp with time zone
);

CREATE INDEX IF NOT EXISTS invitations_budget_idx ON invitations (budget_id, created_at);

-- What happened in a budget: who (the actor's name kept, so the line still reads after the
-- account is gone), when, what, and the values before and after. Read newest first, a page
-- at a time from a key (at, id).
CREATE TABLE IF NOT EXISTS activity (
    id         text PRIMARY KEY,
    budget_id  text NOT NULL REFERENCES budgets (id) ON DELETE CASCADE,
    actor_id   text REFERENCES users (id) ON DELETE SET NULL,
    actor_name text NOT NULL,
    at         timestamp with time zone NOT NULL DEFAULT now(),
    kind       text NOT NULL,
    before     text,
    after      text
);

CREATE INDEX IF NOT EXISTS activity_budget_at_idx ON activity (budget_id, at DESC, id DESC);

-- "Sign out everywhere": sessions made before not_before no longer count on the budget's
-- pages and the account page. One row per user who used it.
CREATE TABLE IF NOT EXISTS session_floors (
    user_id    text PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    not_before timestamp with time zone NOT NULL
);

-- One-time keys of creating forms: a post sent again with a key already used creates nothing
-- and is answered with the address the first one was sent to.
CREATE TABLE IF NOT EXISTS form_keys (
    key        text PRIMARY KEY,
    user_id    text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    answer     text NOT NULL,
    created_at timestamp with time zone NOT NULL DEFAULT now()
);

DO $$
DECLARE
  runtime text := coalesce(current_setting('tallywise.runtime_role', true), '');
BEGIN
  IF runtime = '' THEN
    RAISE WARNING 'no runtime role named (tallywise.runtime_role): only the owner has rights'
      USING HINT = 'apply migrations with deploy/migrate.sh';
    RETURN;
  END IF;
  -- Exactly what the program does with each: the activity log is only appended to; rows of a
  -- deleted budget or account go by their foreign keys.
  EXECUTE format('REVOKE ALL ON invitations, activity, session_floors, form_keys FROM %I',
                 runtime);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE ON invitations TO %I', runtime);
  EXECUTE format('GRANT SELECT, INSERT ON activity TO %I', runtime);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE ON session_floors TO %I', runtime);
  EXECUTE format('GRANT SELECT, INSERT, DELETE ON form_keys TO %I', runtime);
END
$$;
