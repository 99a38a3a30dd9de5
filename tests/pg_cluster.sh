#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the lot server's tests and benchmark:
#   pg_cluster.sh start STATE_DIR SCHEMA_SQL   # writes STATE_DIR/conninfo, or STATE_DIR/skip with the reason
#   pg_cluster.sh stop STATE_DIR
# The cluster lives in a new folder under /tmp, listens on a unix socket in
# that folder only, and runs as an unprivileged user: as root, the system
# user kl-postgres (made here when missing); otherwise the caller.
# KEYLOOM_PG_FSYNC=on keeps the server's syncs (the benchmark); the tests
# run without them, since no test crashes the server itself.
set -uo pipefail

action=${1:?start or stop}
state=${2:?state folder}

run_as=()
if [ "$(id -u)" -eq 0 ]; then
  run_as=(runuser -u kl-postgres --)
fi

stop_cluster() {
  [ -f "$state/cluster" ] || return 0
  local dir
  dir=$(cat "$state/cluster")
  if [ -d "$dir/data" ]; then
    "${run_as[@]}" "$(cat "$state/bindir")/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1
  fi
  rm -rf -- "$dir"
  rm -f -- "$state/cluster"
}

skip() {
  echo "$1" >"$state/skip"
  echo "PostgreSQL server tests skipped: $1"
  stop_cluster
  exit 0
}

case $action in
stop)
  stop_cluster
  rm -rf -- "$state"
  exit 0
  ;;
start) ;;
*)
  echo "usage: $0 start|stop STATE_DIR [SCHEMA_SQL]" >&2
  exit 2
  ;;
esac

schema=${3:?schema file}
stop_cluster
rm -rf -- "$state"
mkdir -p -- "$state"

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  skip "no PostgreSQL server is installed (Debian's package postgresql)"
fi
echo "$bindir" >"$state/bindir"

if [ "$(id -u)" -eq 0 ] && ! id kl-postgres >/dev/null 2>&1; then
  # Another test run may be making the user at the same moment.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    useradd --system --no-create-home --user-group --shell /usr/sbin/nologin kl-postgres >/dev/null 2>&1 && break
    id kl-postgres >/dev/null 2>&1 && break
    sleep 0.2
  done
  id kl-postgres >/dev/null 2>&1 || skip "useradd kl-postgres failed"
fi

dir=$(mktemp -d /tmp/kl-pg.XXXXXX) || skip "cannot make a folder under /tmp"
echo "$dir" >"$state/cluster"
chmod 0711 "$dir"
if [ "$(id -u)" -eq 0 ]; then
  chown kl-postgres: "$dir"
fi

if ! "${run_as[@]}" "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust --no-sync -E UTF8 --locale=C \
  >"$state/initdb.log" 2>&1; then
  skip "initdb failed: $(tail -n 3 "$state/initdb.log" | tr '\n' ' ')"
fi
fsync=${KEYLOOM_PG_FSYNC:-off}
if ! "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
  -o "-c listen_addresses='' -k $dir -p 5432 -c fsync=$fsync -c max_connections=100" start >/dev/null 2>&1; then
  skip "the server did not start: $(tail -n 3 "$dir/server.log" 2>/dev/null | tr '\n' ' ')"
fi

psql_admin=("${run_as[@]}" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p 5432 -U postgres)
# From here on a failure is the schema's, not the machine's: the tests fail.
set -e
"${psql_admin[@]}" -d postgres -c "CREATE DATABASE keyloom" >/dev/null
# psql as kl-postgres must read the schema file wherever the source tree is.
"${psql_admin[@]}" -d keyloom -f - <"$schema" >/dev/null
"${psql_admin[@]}" -d keyloom >/dev/null <<'SQL'
CREATE ROLE kl_publisher LOGIN IN ROLE keyloom_publisher;
CREATE ROLE kl_station_a LOGIN IN ROLE keyloom_station;
CREATE ROLE kl_station_b LOGIN IN ROLE keyloom_station;
CREATE ROLE kl_nobody LOGIN;
SQL
echo "host=$dir port=5432 dbname=keyloom" >"$state/conninfo"
echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on $dir"
