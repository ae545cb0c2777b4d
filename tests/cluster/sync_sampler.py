"""Samples, every 50 ms, each database node's replication state through its own socket (run
as the postgres OS user): one JSON line per node and sample on standard output,
{"t": time, "node": socket dir, "primary": not in recovery, "names": synchronous_standby_names,
 "sync": synchronous standbys streaming}. Runs until standard input closes.

    python3 sync_sampler.py SOCKET_DIR...
"""
import json
import select
import sys
import time

import psycopg

QUERY = ("SELECT NOT pg_is_in_recovery(), current_setting('synchronous_standby_names'), "
         "(SELECT count(*) FROM pg_stat_replication "
         " WHERE state = 'streaming' AND sync_state IN ('sync', 'quorum'))")


def main(sockets):
    conns = dict.fromkeys(sockets)
    while not select.select([sys.stdin], [], [], 0)[0]:
        began = time.time()
        for socket in sockets:
            try:
                if conns[socket] is None:
                    conns[socket] = psycopg.connect(host=socket, dbname="postgres",
                                                    connect_timeout=1, autocommit=True,
                                                    options="-c statement_timeout=500")
                primary, names, sync = conns[socket].execute(QUERY).fetchone()
            except psycopg.Error:
                if conns[socket] is not None:
                    conns[socket].close()
                conns[socket] = None
                continue
            print(json.dumps({"t": time.time(), "node": socket, "primary": primary,
                              "names": names, "sync": sync}), flush=True)
        time.sleep(max(0.0, 0.05 - (time.time() - began)))


if __name__ == "__main__":
    main(sys.argv[1:])
