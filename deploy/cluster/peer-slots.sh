#!/usr/bin/env bash
# peer-slots.sh SOCKET_DIR PEER... ACTION ROLE SCOPE: Patroni's on_start and on_role_change
# callback. On a standby it makes sure a physical replication slot exists for every PEER (the
# other members' names), so that whichever standby is promoted already has the slot the other
# standby streams from. The slots are made without reserving WAL, and a standby's inactive
# slot is made again, so that a standby never holds WAL back for a peer that streams elsewhere.
# On the primary Patroni manages the member slots itself.
set -euo pipefail
socket=$1; shift
peers=("${@:1:$#-3}")
role=${*: -2:1}
case "$role" in master|primary|promoted) exit 0 ;; esac
names=$(printf "'%s'," "${peers[@]}")
/usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h "$socket" -U postgres -d postgres <<SQL
SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots
 WHERE slot_name IN (${names%,}) AND slot_type = 'physical' AND NOT active AND restart_lsn IS NOT NULL;
SELECT pg_create_physical_replication_slot(name, false) FROM unnest(ARRAY[${names%,}]) AS name
 WHERE name NOT IN (SELECT slot_name FROM pg_replication_slots);
SQL
