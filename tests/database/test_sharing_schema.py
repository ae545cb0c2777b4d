"""The rules the database holds for shared budgets: a budget with members keeps an owner, roles
are one of three, invitation digests are SHA-256 sized, and a budget's rows go with it."""
import psycopg
import pytest

BUDGET = "01HZX3B000000000000000000A"
ADA, BOB = "01HZX3A5V0Q8M2N4P6R8T0W2Y4", "01HZX3A5V0Q8M2N4P6R8T0W2Y5"


@pytest.fixture
def shared(pg):
    """A budget owned by Ada with Bob as editor, in the runtime role's connection."""
    pg.clear()  # the cluster may hold what earlier tests stored
    with pg.connect(as_runtime=True) as conn:
        conn.execute("INSERT INTO users VALUES (%s, 'ada@example.org', 'x', 'Ada'), "
                     "(%s, 'bob@example.org', 'x', 'Bob')", (ADA, BOB))
        conn.execute("INSERT INTO budgets (id, name) VALUES (%s, 'Household')", (BUDGET,))
        # The budget-creation statement names only the key columns: its row is the owner's.
        conn.execute("INSERT INTO user_budgets (user_id, budget_id) VALUES (%s, %s)",
                     (ADA, BUDGET))
        conn.execute("INSERT INTO user_budgets VALUES (%s, %s, 'editor')", (BOB, BUDGET))
        yield conn
    pg.query("DELETE FROM user_budgets; DELETE FROM budgets; DELETE FROM users")


REFUSED = [
    ("last owner demoted", ["UPDATE user_budgets SET role = 'viewer' WHERE user_id = %(ada)s"]),
    ("last owner removed", ["DELETE FROM user_budgets WHERE user_id = %(ada)s"]),
    ("owner handed to nobody", ["UPDATE user_budgets SET role = 'editor'"]),
    ("unknown role", ["UPDATE user_budgets SET role = 'admin' WHERE user_id = %(bob)s"]),
    ("short digest", ["INSERT INTO invitations (id, budget_id, token_hash, role, expires_at) "
                      "VALUES ('i', %(budget)s, '\\x00', 'viewer', now())"]),
]

ALLOWED = [
    ("owner handed over", ["UPDATE user_budgets SET role = 'owner' WHERE user_id = %(bob)s",
                           "UPDATE user_budgets SET role = 'viewer' WHERE user_id = %(ada)s"]),
    ("demoted after promoting", ["UPDATE user_budgets SET role = 'owner' WHERE user_id = %(bob)s",
                                 "DELETE FROM user_budgets WHERE user_id = %(ada)s"]),
    ("editor leaves", ["DELETE FROM user_budgets WHERE user_id = %(bob)s"]),
    ("budget deleted", ["DELETE FROM user_budgets WHERE budget_id = %(budget)s",
                        "DELETE FROM budgets WHERE id = %(budget)s"]),
]

VALUES = {"ada": ADA, "bob": BOB, "budget": BUDGET}


@pytest.mark.parametrize("statements", [s for _, s in REFUSED], ids=[n for n, _ in REFUSED])
def test_refused_in_one_transaction(shared, statements):
    with pytest.raises(psycopg.errors.IntegrityError):
        with shared.transaction():
            for statement in statements:
                shared.execute(statement, VALUES)
    roles = shared.execute("SELECT user_id, role FROM user_budgets ORDER BY 1").fetchall()
    assert roles == [(ADA, "owner"), (BOB, "editor")]


@pytest.mark.parametrize("statements", [s for _, s in ALLOWED], ids=[n for n, _ in ALLOWED])
def test_allowed_in_one_transaction(shared, statements):
    with shared.transaction():
        for statement in statements:
            shared.execute(statement, VALUES)


def test_a_deleted_budget_takes_its_invitations_and_activity(shared):
    with shared.transaction():
        shared.execute("INSERT INTO invitations (id, budget_id, token_hash, role, expires_at) "
                       "VALUES ('i', %s, sha256('t'), 'viewer', now() + interval '7 days')",
                       (BUDGET,))
        shared.execute("INSERT INTO activity (id, budget_id, actor_id, actor_name, kind) "
                       "VALUES ('a', %s, %s, 'Ada', 'renamed')", (BUDGET, ADA))
    with shared.transaction():
        shared.execute("DELETE FROM user_budgets WHERE budget_id = %s", (BUDGET,))
        shared.execute("DELETE FROM budgets WHERE id = %s", (BUDGET,))
    assert shared.execute("SELECT (SELECT count(*) FROM invitations) + "
                          "(SELECT count(*) FROM activity)").fetchone() == (0,)
