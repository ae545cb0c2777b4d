-- roles.sql: the two roles of Tallywise and its database, made by a superuser once per
-- PostgreSQL cluster. Running it again changes nothing but the passwords given.
--
--   owner    owns the database and every table in it. deploy/migrate.sh and the backups log in
--            as it; the program never does.
--   runtime  what the program logs in as: no attributes, row rights only (granted by
--            schema.sql and the migrations, not here), a connection limit, and settings that
--            bound its statements and keep their texts out of the server's log.
--
-- psql variables (all required; give the passwords on standard input with \set, never with -v
-- on a command line):
--   owner, owner_pw, runtime, runtime_pw, dbname
--   encryption   how the passwords are stored: scram-sha-256, or md5 for a client without SCRAM
--   conn_limit   the runtime role's CONNECTION LIMIT (deploy/README.md says how to size it)
\set ON_ERROR_STOP 1

SET password_encryption = :'encryption';

SELECT format('CREATE ROLE %I', :'owner')
 WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'owner') \gexec
ALTER ROLE :"owner" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS
  PASSWORD :'owner_pw';

SELECT format('CREATE ROLE %I', :'runtime')
 WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'runtime') \gexec
ALTER ROLE :"runtime" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS
  CONNECTION LIMIT :conn_limit PASSWORD :'runtime_pw';

-- Settings the role may have given itself (an ordinary role may set its own defaults of the
-- settings any user may change, standard_conforming_strings among them) go; the ones below are
-- set again. Running this file again is how such a change is undone.
ALTER ROLE :"runtime" RESET ALL;
SELECT format('ALTER ROLE %I IN DATABASE %I RESET ALL', :'runtime', :'dbname')
 WHERE EXISTS (SELECT FROM pg_database WHERE datname = :'dbname') \gexec

-- Every statement of the program takes milliseconds; one running 5 s is stuck (a lock, a
-- runaway plan) and is cancelled so that its pooled connection serves again. The program holds
-- a transaction only across its own statements, never across a wait for a user: 10 s idle in
-- one means the process stalled, and the session is ended so its locks go.
ALTER ROLE :"runtime" SET statement_timeout = '5s';
ALTER ROLE :"runtime" SET idle_in_transaction_session_timeout = '10s';
-- The program's statements carry their values as literals (password hashes, e-mail addresses)
-- and some fail as a matter of course (a duplicate identifier is retried). The error is logged,
-- its statement text and its DETAIL line (which repeats the duplicate key) are not. Nothing
-- logs statements by their kind or duration either. These four need a superuser to change.
ALTER ROLE :"runtime" SET log_min_error_statement = 'panic';
ALTER ROLE :"runtime" SET log_error_verbosity = 'terse';
ALTER ROLE :"runtime" SET log_statement = 'none';
ALTER ROLE :"runtime" SET log_min_duration_statement = -1;

SELECT format('CREATE DATABASE %I OWNER %I', :'dbname', :'owner')
 WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'dbname') \gexec
