"""The instances reach PostgreSQL through HAProxy as the runtime role, over TLS with SCRAM; the
owner alone changes the schema; the runtime role's settings hold on every node."""
import subprocess

import pytest


def test_instances_sessions_are_tls_and_the_roles_log_in_with_scram_only(layout, client, tag):
    # Every instance answers a page that reads the database, so each holds a pooled session.
    assert client.register(f"{tag}@example.org").status_code == 200
    cookies = client.login(f"{tag}@example.org")
    for _ in range(6):
        assert client.get("/dashboard", cookies=cookies).status_code == 200
    leader = layout.leader()
    sessions = layout.superuser(leader, f"""
        SELECT host(a.client_addr), s.ssl, coalesce(s.version, '')
          FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid)
         WHERE a.usename = '{layout.runtime}' AND a.application_name <> 'twc-tests'""")
    assert sessions, "no session of the runtime role on the primary"
    assert {(addr, ssl) for addr, ssl, _ in sessions} == {(layout.haproxy, "t")}, sessions
    assert {version for _, _, version in sessions} <= {"TLSv1.2", "TLSv1.3"}

    for db in layout.dbs:
        # Both roles' passwords are SCRAM verifiers, and no password anywhere is MD5.
        verifiers = dict(layout.superuser(
            db, "SELECT rolname, left(rolpassword, 14) FROM pg_authid WHERE rolpassword IS NOT NULL"))
        assert verifiers[layout.owner] == verifiers[layout.runtime] == "SCRAM-SHA-256$"
        assert not [r for r, v in verifiers.items() if v.startswith("md5")], verifiers
        # Every line of pg_hba.conf that takes a password asks for SCRAM; the application's
        # roles are let in over TLS from HAProxy's address only.
        rules = layout.superuser(db, """
            SELECT type, array_to_string(database, ','), array_to_string(user_name, ','),
                   coalesce(address, ''), auth_method
              FROM pg_hba_file_rules WHERE error IS NULL""")
        assert {rule[4] for rule in rules} <= {"peer", "scram-sha-256"}, rules
        app_rules = [r for r in rules if {layout.owner, layout.runtime} & set(r[2].split(","))]
        assert sorted(app_rules) == sorted(
            ["hostssl", layout.db_name, role, layout.haproxy, "scram-sha-256"]
            for role in (layout.owner, layout.runtime)), app_rules


@pytest.mark.parametrize("role", ["runtime", "owner"])
def test_a_plain_tcp_login_of_the_application_roles_is_refused(layout, role):
    name = getattr(layout, role)
    with pytest.raises(subprocess.CalledProcessError) as refused:
        layout.query("SELECT 1", dsn=layout.dsn_of(name, sslmode="disable"))
    assert "no pg_hba.conf entry" in refused.value.stderr
    assert "no encryption" in refused.value.stderr


def test_the_runtime_roles_bounds_hold_on_every_node(layout):
    (rows, _) = layout.query("SELECT current_setting('statement_timeout'), "
                             "current_setting('idle_in_transaction_session_timeout'), "
                             "current_setting('log_min_error_statement'), current_user")
    assert rows == [("5s", "10s", "panic", layout.runtime)]
    for db in layout.dbs:
        # The role's settings and its limit are catalog rows, replicated: after a failover the
        # new primary has them too.
        [[limit, settings]] = layout.superuser(db, f"""
            SELECT r.rolconnlimit, array_to_string(s.setconfig, ' ')
              FROM pg_roles r JOIN pg_db_role_setting s ON s.setrole = r.oid AND s.setdatabase = 0
             WHERE r.rolname = '{layout.runtime}'""")
        assert limit == "80"
        for setting in ("statement_timeout=5s", "idle_in_transaction_session_timeout=10s",
                        "log_min_error_statement=panic"):
            assert setting in settings.split(), settings
        assert layout.superuser(db, "SHOW log_file_mode") == [["0600"]]


@pytest.mark.parametrize("statement", [
    "CREATE TABLE intruder (x int)",
    "DROP TABLE user_budgets",
    "ALTER TABLE budgets ADD COLUMN x int",
    "SELECT count(*) FROM schema_migrations",
    "ALTER ROLE CURRENT_USER SET log_min_error_statement = 'error'",
])
def test_the_runtime_role_cannot_change_the_schema_or_its_bounds(layout, statement):
    with pytest.raises(subprocess.CalledProcessError) as refused:
        layout.query(statement)
    assert "permission denied" in refused.value.stderr or "must be" in refused.value.stderr, \
        refused.value.stderr
    # The owner applied the schema and owns it.
    (rows, _) = layout.query("SELECT tableowner FROM pg_tables WHERE tablename = 'budgets'")
    assert rows == [(layout.owner,)]
