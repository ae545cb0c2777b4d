"""The runtime role the program logs in as: row rights on the application's tables and nothing
else, its connection limit, its timeouts, and no statement texts of its in the server's log."""
import pathlib
import secrets
import subprocess
import time

import psycopg
import pytest

from apptesting import PGCLUSTER

ALL_ROWS = ["DELETE", "INSERT", "SELECT", "UPDATE"]
# The row rights of the runtime role, table by table: only what the program does with each.
# The activity log is only appended to; rows of a deleted budget or account go by cascade.
APP_TABLES = {"users": ALL_ROWS, "budgets": ALL_ROWS, "user_budgets": ALL_ROWS,
              "invitations": ["INSERT", "SELECT", "UPDATE"],
              "activity": ["INSERT", "SELECT"],
              "session_floors": ["INSERT", "SELECT", "UPDATE"],
              "form_keys": ["DELETE", "INSERT", "SELECT"],
              "schema_migrations": None}

# Each is refused with insufficient_privilege (42501).
REFUSED = [
    "CREATE TABLE intruder (x integer)",
    "CREATE TEMPORARY TABLE intruder (x integer)",
    "CREATE VIEW intruder AS SELECT 1",
    "CREATE FUNCTION intruder() RETURNS integer LANGUAGE sql AS 'SELECT 1'",
    "CREATE SCHEMA intruder",
    "DROP TABLE user_budgets",
    "ALTER TABLE users ADD COLUMN nickname text",
    "ALTER TABLE budgets ALTER COLUMN name SET DEFAULT 'x'",
    "ALTER TABLE users DISABLE TRIGGER ALL",
    "CREATE INDEX intruder ON users (name)",
    "TRUNCATE users",
    "TRUNCATE budgets CASCADE",
    "CREATE TRIGGER intruder BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION now()",
    "SELECT * FROM schema_migrations",
    "INSERT INTO schema_migrations (version, name) VALUES (999, 'x')",
    "DELETE FROM schema_migrations",
    "CREATE ROLE intruder",
    "ALTER ROLE CURRENT_USER CONNECTION LIMIT -1",
    "SET log_min_error_statement = error",
    "ALTER ROLE CURRENT_USER SET log_min_error_statement = error",
    "COPY users TO '/tmp/tallywise-users'",
    "SELECT pg_read_file('postgresql.conf')",
    "GRANT pg_read_all_data TO CURRENT_USER",
]


def runtime(pg):
    return pg.connect(as_runtime=True)


def test_runtime_role_is_refused_everything_but_its_rows(pg):
    with runtime(pg) as conn:
        for statement in REFUSED:
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                conn.execute(statement)
        # What the program does is allowed, on every table of the application.
        with conn.transaction(force_rollback=True):
            conn.execute("INSERT INTO users VALUES ('u', 'r@example.org', 'p', 'n')")
            conn.execute("INSERT INTO budgets (id, name) VALUES ('b', 'n')")
            conn.execute("INSERT INTO user_budgets VALUES ('u', 'b')")
            conn.execute("UPDATE budgets SET name = 'm' WHERE id = 'b'")
            assert conn.execute('SELECT "user".* FROM users "user"').fetchall()
            conn.execute("DELETE FROM user_budgets")


def test_rights_on_every_table_are_row_rights_only(pg):
    role = pg.env["TALLYWISE_DB_USER"]
    with pg.connect() as conn:
        tables = {t for (t,) in conn.execute(
            "SELECT relname FROM pg_class WHERE relnamespace = 'public'::regnamespace "
            "AND relkind IN ('r', 'p', 'v', 'm', 'f')")}
        assert set(APP_TABLES) == tables
        for table in sorted(tables):
            granted = conn.execute(
                "SELECT array_agg(p ORDER BY p) FILTER (WHERE has_table_privilege(%s, "
                "'public.' || quote_ident(%s), p)) FROM unnest(ARRAY['SELECT', 'INSERT', "
                "'UPDATE', 'DELETE', 'TRUNCATE', 'REFERENCES', 'TRIGGER']) AS p",
                (role, table)).fetchone()[0]
            assert granted == APP_TABLES[table], table
        # It has no attributes, owns nothing and may create nothing.
        attributes = conn.execute(
            "SELECT rolsuper, rolcreatedb, rolcreaterole, rolreplication, rolbypassrls, "
            "(SELECT count(*) FROM pg_auth_members WHERE member = r.oid), rolconnlimit "
            "FROM pg_roles r WHERE rolname = %s", (role,)).fetchone()
        assert attributes == (False, False, False, False, False, 0, 40)
        owned = conn.execute(
            "SELECT (SELECT count(*) FROM pg_class WHERE relowner = r.oid) + "
            "(SELECT count(*) FROM pg_namespace WHERE nspowner = r.oid) + "
            "(SELECT count(*) FROM pg_proc WHERE proowner = r.oid) + "
            "(SELECT count(*) FROM pg_database WHERE datdba = r.oid) "
            "FROM pg_roles r WHERE rolname = %s", (role,)).fetchone()
        assert owned == (0,)
        may = conn.execute(
            "SELECT has_schema_privilege(%s, 'public', 'CREATE'), "
            "has_schema_privilege('public', 'public', 'CREATE'), "
            "has_database_privilege(%s, current_database(), 'CREATE'), "
            "has_database_privilege(%s, current_database(), 'TEMPORARY')",
            (role, role, role)).fetchone()
        assert may == (False, False, False, False)


def test_runtime_settings_bound_its_statements(pg):
    with runtime(pg) as conn:
        shown = {name: conn.execute(f"SHOW {name}").fetchone()[0] for name in (
            "statement_timeout", "idle_in_transaction_session_timeout",
            "log_min_error_statement", "log_error_verbosity", "log_statement",
            "log_min_duration_statement")}
        assert shown == {"statement_timeout": "5s", "idle_in_transaction_session_timeout": "10s",
                         "log_min_error_statement": "panic", "log_error_verbosity": "terse",
                         "log_statement": "none", "log_min_duration_statement": "-1"}
        started = time.monotonic()
        with pytest.raises(psycopg.errors.QueryCanceled):
            conn.execute("SELECT pg_sleep(30)")
        assert time.monotonic() - started < 10


def test_connection_limit(pg):
    role = pg.env["TALLYWISE_DB_USER"]
    opened = []
    try:
        with pytest.raises(psycopg.OperationalError, match="too many connections for role"):
            for _ in range(60):
                opened.append(runtime(pg))
        with pg.connect() as conn:
            sessions = conn.execute("SELECT count(*) FROM pg_stat_activity WHERE usename = %s",
                                    (role,)).fetchone()[0]
        # Sessions of a server stopped just before may still be ending; they count as well. One
        # instance's pool (20) fits with room to spare.
        assert len(opened) <= sessions <= 40 and len(opened) >= 20
    finally:
        for conn in opened:
            conn.close()


def server_log(pg):
    return pathlib.Path(pg.datadir) / "server.log"


def log_after(pg, offset, wanted):
    """The server log from `offset` on, once it holds `wanted` (the line of the last error)."""
    deadline = time.monotonic() + 10
    while True:
        with open(server_log(pg), "rb") as log:
            log.seek(offset)
            text = log.read().decode("utf-8", "replace")
        if wanted in text or time.monotonic() > deadline:
            return text
        time.sleep(0.05)


@pytest.mark.parametrize("as_runtime", [True, False], ids=["runtime", "owner"])
def test_failing_statement_texts_stay_out_of_the_log(pg, as_runtime):
    # As the program writes them: the values are literals in the text. A duplicate address and a
    # duplicate identifier fail; the owner's failures (no such setting) show that the log is
    # where the texts would go.
    mark = secrets.token_hex(8)
    address = f"{mark}@example.org"
    hash_text = f"$2a$10${mark}hashhashhashhashhashhashhashhashhashha"
    offset = server_log(pg).stat().st_size
    with pg.connect(as_runtime=as_runtime) as conn:
        conn.execute(f"INSERT INTO users VALUES ('id{mark}', '{address}', '{hash_text}', 'n')")
        for statement in [
                f"INSERT INTO users VALUES ('other{mark}', '{address}', '{hash_text}', 'n')",
                f"INSERT INTO users VALUES ('id{mark}', 'x{address}', '{hash_text}', 'n')"]:
            with pytest.raises(psycopg.errors.UniqueViolation):
                conn.execute(statement)
        conn.execute(f"DELETE FROM users WHERE id = 'id{mark}'")
    logged = log_after(pg, offset, 'violates unique constraint "users_pkey"')
    assert 'violates unique constraint "users_email_key"' in logged
    assert 'violates unique constraint "users_pkey"' in logged
    if as_runtime:
        assert mark not in logged
    else:
        assert address in logged and hash_text in logged
    assert server_log(pg).stat().st_mode & 0o777 == 0o600


def test_settings_it_gave_itself_are_undone_by_the_roles_step(pg):
    # An ordinary role may set its own defaults of the settings any user may change; the
    # program refuses connections with standard_conforming_strings off, so this one would stop
    # every instance. Applying the roles again (pgcluster.sh roles, deploy/roles.sql) puts the
    # role's settings right.
    role = pg.env["TALLYWISE_DB_USER"]
    with runtime(pg) as conn:
        conn.execute("ALTER ROLE CURRENT_USER SET standard_conforming_strings = off")
        conn.execute("ALTER ROLE CURRENT_USER IN DATABASE tallywise SET client_encoding = 'SJIS'")
        conn.execute("ALTER ROLE CURRENT_USER RESET statement_timeout")
    try:
        with runtime(pg) as conn:
            assert conn.execute("SHOW standard_conforming_strings").fetchone() == ("off",)
    finally:
        subprocess.run(["bash", str(PGCLUSTER), "roles", pg.datadir], check=True,
                       capture_output=True)
    with runtime(pg) as conn:
        assert conn.execute("SHOW standard_conforming_strings").fetchone() == ("on",)
        assert conn.execute("SHOW client_encoding").fetchone() == ("UTF8",)
        assert conn.execute("SHOW statement_timeout").fetchone() == ("5s",)
    with pg.connect() as conn:
        assert conn.execute("SELECT count(*) FROM pg_db_role_setting s JOIN pg_roles r "
                            "ON r.oid = s.setrole WHERE rolname = %s AND setdatabase <> 0",
                            (role,)).fetchone() == (0,)
