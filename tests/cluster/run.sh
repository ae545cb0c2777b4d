#!/usr/bin/env bash
# run.sh: the multi-host tests. Brings up the layout of deploy/cluster (namespaces standing in
# for hosts), runs tests/cluster from the client namespace, and tears everything down again.
# Bounded: start-up 3 minutes, the tests 8 minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
cluster=deploy/cluster/cluster.sh
trap 'bash "$cluster" down' EXIT
timeout 180 bash "$cluster" up
TWC_CLUSTER_TESTS=1 timeout 480 ip netns exec twc-client \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -s "$@" \
  tests/cluster/test_state.py tests/cluster/test_control_plane.py tests/cluster/test_instances.py tests/cluster/test_failover.py
