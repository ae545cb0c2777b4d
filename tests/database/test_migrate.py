"""deploy/migrate.sh on the databases it meets: empty, made before versions were kept (with
data), already current, and with a migration that fails."""
import shutil

import pytest

from database.conftest import DEPLOY, dump, migrate

MIGRATION_FILES = sorted((DEPLOY / "migrations").glob("[0-9][0-9][0-9][0-9]_*.sql"))
ALL_VERSIONS = [1] + [int(f.name[:4]) for f in MIGRATION_FILES]

# Values that a careless copy would change: NULLs, quotes, backslashes, non-ASCII, a bcrypt
# text, instants with offsets and fractions.
V1_DATA = [
    "INSERT INTO users VALUES ('01HZX3A5V0Q8M2N4P6R8T0W2Y4', 'ada@example.org', "
    "'$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy', 'Ada Lovelace')",
    "INSERT INTO users VALUES ('01HZX3A5V0Q8M2N4P6R8T0W2Y5', NULL, 'x', "
    "E'O''Brien \\\\ \u00e9\u00e8 \U0001f600')",
    "INSERT INTO users VALUES ('01HZX3A5V0Q8M2N4P6R8T0W2Y6', '', NULL, NULL)",
    "INSERT INTO budgets VALUES ('01HZX3B000000000000000000A', 'Household', "
    "'2024-02-29 23:59:58.123456+05:30')",
    "INSERT INTO budgets VALUES ('01HZX3B000000000000000000B', NULL, NULL)",
    "INSERT INTO budgets VALUES ('01HZX3B000000000000000000C', E'tab\\there', "
    "'0001-01-01 00:00:00+00')",
    "INSERT INTO user_budgets VALUES ('01HZX3A5V0Q8M2N4P6R8T0W2Y4', '01HZX3B000000000000000000A')",
    "INSERT INTO user_budgets VALUES ('01HZX3A5V0Q8M2N4P6R8T0W2Y5', '01HZX3B000000000000000000A')",
    "INSERT INTO user_budgets VALUES ('01HZX3A5V0Q8M2N4P6R8T0W2Y5', '01HZX3B000000000000000000B')",
]


# The columns the three tables had before versions were kept; later columns are checked apart.
V1_COLUMNS = {"users": "id, email, password, name", "budgets": "id, name, last_modification",
              "user_budgets": "user_id, budget_id"}


def rows(pg, database):
    """Every row of the three tables in their first columns, as the server writes them in text
    form."""
    with pg.connect(dbname=database) as conn:
        return {table: conn.execute(f"SELECT ({columns})::text FROM {table} ORDER BY 1").fetchall()
                for table, columns in V1_COLUMNS.items()}


def versions(pg, database):
    with pg.connect(dbname=database) as conn:
        return [v for (v,) in conn.execute("SELECT version FROM schema_migrations ORDER BY 1")]


def schema(pg, database):
    return dump(pg, database, "--schema-only")


def test_v1_database_with_data_is_migrated_without_changing_it(pg, make_database):
    old = make_database(v1=True)
    with pg.connect(dbname=old) as conn:
        for statement in V1_DATA:
            conn.execute(statement)
    before = rows(pg, old)

    done = migrate(pg, old)
    assert done.returncode == 0, done.stderr
    assert "version 1" in done.stdout and "applying 0002_runtime_role.sql" in done.stdout

    assert rows(pg, old) == before
    assert versions(pg, old) == ALL_VERSIONS
    # Every membership made before roles existed is its budget's owner.
    with pg.connect(dbname=old) as conn:
        assert conn.execute("SELECT DISTINCT role FROM user_budgets").fetchall() == [("owner",)]
    # The migrated database and a new one made from schema.sql are the same schema, rights
    # included.
    new = make_database()
    assert migrate(pg, new).returncode == 0
    assert "applying" not in migrate(pg, new).stdout
    assert schema(pg, old) == schema(pg, new)
    assert versions(pg, new) == ALL_VERSIONS


@pytest.mark.parametrize("v1", [False, True], ids=["new", "v1"])
def test_second_run_changes_nothing(pg, make_database, v1):
    database = make_database(v1=v1)
    assert migrate(pg, database).returncode == 0
    before = dump(pg, database)  # schema, rights and rows, schema_migrations' times too
    again = migrate(pg, database)
    assert again.returncode == 0, again.stderr
    assert "applying" not in again.stdout
    assert f"database at version {ALL_VERSIONS[-1]}" in again.stdout
    assert dump(pg, database) == before


def test_failing_migration_leaves_nothing_of_itself(pg, make_database, tmp_path):
    deploy = tmp_path / "deploy"
    shutil.copytree(DEPLOY / "migrations", deploy / "migrations")
    for name in ("migrate.sh", "schema.sql"):
        shutil.copy(DEPLOY / name, deploy / name)
    (deploy / "migrations" / "0900_good.sql").write_text(
        "CREATE TABLE IF NOT EXISTS kept (x integer);\n")
    bad = deploy / "migrations" / "0901_half.sql"
    bad.write_text("CREATE TABLE half (x integer);\n"
                   "INSERT INTO half VALUES (1);\n"
                   "ALTER TABLE budgets ADD COLUMN note text;\n"
                   "UPDATE budgets SET name = 'changed';\n"
                   "SELECT 1 / 0;\n")
    database = make_database(v1=True)
    with pg.connect(dbname=database) as conn:
        conn.execute(V1_DATA[3])
    before = rows(pg, database)

    failed = migrate(pg, database, script=deploy / "migrate.sh")
    assert failed.returncode != 0
    assert "division by zero" in failed.stderr
    assert versions(pg, database) == ALL_VERSIONS + [900]
    assert rows(pg, database) == before
    with pg.connect(dbname=database) as conn:
        assert conn.execute("SELECT to_regclass('half'), to_regclass('kept') IS NOT NULL"
                            ).fetchone() == (None, True)
        columns = conn.execute("SELECT column_name FROM information_schema.columns "
                               "WHERE table_name = 'budgets' ORDER BY ordinal_position").fetchall()
        assert ("note",) not in columns and columns[:3] == [("id",), ("name",),
                                                             ("last_modification",)]

    # Mended, it is applied by the next run.
    bad.write_text("CREATE TABLE IF NOT EXISTS half (x integer);\n")
    mended = migrate(pg, database, script=deploy / "migrate.sh")
    assert mended.returncode == 0, mended.stderr
    assert versions(pg, database) == ALL_VERSIONS + [900, 901]


@pytest.mark.parametrize("case, extra_file, message", [
    ("two files of one version", "0002_again.sql", "version 2 twice"),
    ("a name out of the pattern", "0003-dash.sql", "named NNNN_name.sql"),
    ("version 1 given as a file", "0001_tables.sql", "version 1 is the schema before"),
])
def test_file_sets_that_are_refused_before_connecting(pg, make_database, tmp_path, case,
                                                      extra_file, message):
    deploy = tmp_path / "deploy"
    shutil.copytree(DEPLOY / "migrations", deploy / "migrations")
    shutil.copy(DEPLOY / "migrate.sh", deploy / "migrate.sh")
    shutil.copy(DEPLOY / "schema.sql", deploy / "schema.sql")
    (deploy / "migrations" / extra_file).write_text("SELECT 1;\n")
    database = make_database()
    done = migrate(pg, database, script=deploy / "migrate.sh")
    assert done.returncode != 0 and message in done.stderr, case
    with pg.connect(dbname=database) as conn:
        assert conn.execute("SELECT count(*) FROM pg_class WHERE relnamespace = "
                            "'public'::regnamespace").fetchone() == (0,)


def test_databases_it_must_not_touch(pg, make_database):
    # Newer than this tree: refused, nothing applied.
    newer = make_database()
    assert migrate(pg, newer).returncode == 0
    with pg.connect(dbname=newer) as conn:
        conn.execute("INSERT INTO schema_migrations (version, name) VALUES (9999, 'future')")
    done = migrate(pg, newer)
    assert done.returncode != 0 and "newer than these files" in done.stderr

    # A runtime role that does not exist: the v1 database is recognised, the role split is not
    # applied, and nobody got rights.
    old = make_database(v1=True)
    done = migrate(pg, old, TALLYWISE_DB_RUNTIME_USER="no_such_role")
    assert done.returncode != 0
    assert 'the runtime role "no_such_role" does not exist' in done.stderr
    assert versions(pg, old) == [1]
    with pg.connect(dbname=old) as conn:
        granted = conn.execute("SELECT count(*) FROM information_schema.role_table_grants "
                               "WHERE grantee <> current_user").fetchone()
        assert granted == (0,)


def test_settings_as_the_program_reads_them(pg, make_database):
    database = make_database()
    host, port = pg.owner_env["TALLYWISE_DB_HOST"].rsplit(":", 1)
    cases = [
        ({"TALLYWISE_DB_HOST": host}, 1, "must be host:port"),
        ({"TALLYWISE_DB_USER": ""}, 1, "TALLYWISE_DB_USER (the owner role) is not set"),
        ({"TALLYWISE_DB_SSLMODE": "prefer"}, 1, "must be disable, require or verify-full"),
        ({"TALLYWISE_DB_SSLMODE": "require"}, 2, "server does not support SSL"),
        ({"TALLYWISE_DB_PASS": "wrong"}, 2, "password authentication failed"),
        # Variables of libpq in the caller's environment are not used.
        ({"PGHOST": "192.0.2.1", "PGPORT": "1", "PGDATABASE": "nope", "PGUSER": "nope"}, 0, ""),
    ]
    for extra, status, message in cases:
        done = migrate(pg, database, **extra)
        assert done.returncode == status, (extra, done.stderr)
        assert message in done.stderr, extra


def test_password_from_the_credentials_directory(pg, make_database, tmp_path):
    database = make_database()
    (tmp_path / "db-pass").write_text(pg.owner_env["TALLYWISE_DB_PASS"] + "\n")
    done = migrate(pg, database, TALLYWISE_DB_PASS=None, CREDENTIALS_DIRECTORY=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert versions(pg, database) == ALL_VERSIONS
