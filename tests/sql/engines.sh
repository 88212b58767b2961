#!/usr/bin/env bash
# Installs, starts, runs and stops the real database engines that check the
# SQL scripts `ruletab --sql=DIALECT` writes. Usable as a command:
#
#   tests/sql/engines.sh install
#   tests/sql/engines.sh available        # e.g. sqlite postgres postgres-sharded duckdb
#   tests/sql/engines.sh start-postgres DIR PORT
#   tests/sql/engines.sh stop-postgres DIR
#   tests/sql/engines.sh start-sharded DIR BASEPORT  # coordinator BASEPORT, shards +1, +2
#   tests/sql/engines.sh stop-sharded DIR
#   tests/sql/engines.sh run sqlite   WORKDIR
#   tests/sql/engines.sh run duckdb   WORKDIR
#   tests/sql/engines.sh run postgres WORKDIR PORT
#   tests/sql/engines.sh run postgres-sharded WORKDIR BASEPORT
#
# or sourced (`source tests/sql/engines.sh`), which defines the same
# operations as functions named engines_<subcommand> (dashes become
# underscores) and does nothing else.
#
# `run` executes WORKDIR/script.sql with WORKDIR as the working directory; the
# script loads its CSV files by relative name and writes WORKDIR/output.txt
# itself. The exit status is non-zero when any statement fails; the engine's
# messages go to stderr. For PostgreSQL each run gets a fresh database (on
# every server, when sharded), dropped afterwards; ENGINES_PG_ENCODING
# (default UTF8; SQL_ASCII takes any byte) sets its encoding on a plain server.
#
# PostgreSQL refuses to run as root: when this runs as root, the server
# programs run as the `postgres` user (created by Debian's package) and the
# server folder is handed to it. Servers listen on 127.0.0.1 only, with
# trust authentication, and keep their unix socket inside the server folder.

ENGINES_SQL_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# DuckDB runs through the runner shipped with ruletab, scripts/ruletab-duckdb, and is installed
# where it looks for it.
ENGINES_PROJECT_ROOT=$(cd "$ENGINES_SQL_DIR/../.." && pwd)
ENGINES_DUCKDB_DIR="$ENGINES_PROJECT_ROOT/scripts/duckdb"
ENGINES_DUCKDB_RUNNER="$ENGINES_PROJECT_ROOT/scripts/ruletab-duckdb"

engines__err() { printf 'engines.sh: %s\n' "$*" >&2; }

engines__is_root() { [ "$(id -u)" = 0 ]; }

# --- installation ----------------------------------------------------------

engines__pkg_installed() {
    dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

engines_install() {
    local missing=() pkg status=0
    if command -v dpkg >/dev/null 2>&1; then
        for pkg in sqlite3 postgresql postgresql-contrib; do
            engines__pkg_installed "$pkg" || missing+=("$pkg")
        done
    fi
    if [ "${#missing[@]}" -gt 0 ]; then
        local sudo=()
        engines__is_root || sudo=(sudo -n)
        echo "engines.sh: installing ${missing[*]}" >&2
        if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
                --no-install-recommends "${missing[@]}" </dev/null >&2; then
            echo "engines.sh: apt-get install failed; updating the package lists and retrying" >&2
            "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update </dev/null >&2 &&
            "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
                --no-install-recommends "${missing[@]}" </dev/null >&2 ||
                { engines__err "could not install ${missing[*]}"; status=1; }
        fi
    fi
    if command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1; then
        if ! engines__duckdb_ready; then
            echo "engines.sh: npm ci in $ENGINES_DUCKDB_DIR" >&2
            (cd "$ENGINES_DUCKDB_DIR" && npm ci --no-audit --no-fund </dev/null >&2) ||
                { engines__err "npm ci failed in $ENGINES_DUCKDB_DIR"; status=1; }
        fi
    else
        engines__err "node/npm not found: DuckDB is unavailable"
        status=1
    fi
    echo "available engines: $(engines_available)"
    return "$status"
}

engines__duckdb_ready() {
    command -v node >/dev/null 2>&1 || return 1
    [ -d "$ENGINES_DUCKDB_DIR/node_modules/@duckdb/node-api" ] || return 1
    (cd "$ENGINES_DUCKDB_DIR" &&
        node --input-type=module -e "await import('@duckdb/node-api')" </dev/null >/dev/null 2>&1)
}

engines__pg_bindir() {
    local dir best='' ver bestver=-1
    for dir in /usr/lib/postgresql/*/bin; do
        [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] || continue
        ver=$(basename "$(dirname "$dir")")
        # Versions are integers (15, 16, ...); older ones look like 9.6.
        ver=${ver%%.*}
        case $ver in ''|*[!0-9]*) continue ;; esac
        if [ "$ver" -gt "$bestver" ]; then bestver=$ver; best=$dir; fi
    done
    if [ -z "$best" ]; then
        local initdb
        initdb=$(command -v initdb 2>/dev/null) || return 1
        best=$(dirname "$initdb")
        [ -x "$best/pg_ctl" ] || return 1
    fi
    printf '%s\n' "$best"
}

# Prints the engines that can run here, separated by spaces.
engines_available() {
    local out=()
    command -v sqlite3 >/dev/null 2>&1 && out+=(sqlite)
    if engines__pg_bindir >/dev/null && command -v psql >/dev/null 2>&1 &&
       { ! engines__is_root || id -u postgres >/dev/null 2>&1; }; then
        out+=(postgres)
        local bindir
        bindir=$(engines__pg_bindir)
        [ -f "$bindir/../lib/postgres_fdw.so" ] && [ -f "$bindir/../lib/dblink.so" ] &&
            out+=(postgres-sharded)
    fi
    engines__duckdb_ready && out+=(duckdb)
    echo "${out[*]}"
}

# --- PostgreSQL servers ----------------------------------------------------

# Runs a command as the owner of the server folders.
engines__as_pg() {
    if engines__is_root; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

engines__check_port() {
    case $1 in ''|*[!0-9]*) engines__err "bad port: '$1'"; return 1 ;; esac
    if [ "$1" -lt 1024 ] || [ "$1" -gt 65533 ]; then
        engines__err "port out of range (1024-65533): $1"; return 1
    fi
}

engines_start_postgres() {
    if [ $# -ne 2 ]; then engines__err "usage: start-postgres DIR PORT"; return 2; fi
    local dir=$1 port=$2 bindir
    engines__check_port "$port" || return 2
    bindir=$(engines__pg_bindir) || { engines__err "PostgreSQL server programs not found (run install)"; return 1; }
    mkdir -p "$dir" || return 1
    dir=$(cd "$dir" && pwd)
    # A unix socket path is limited to 107 bytes.
    if [ $(( ${#dir} + 20 )) -gt 107 ]; then
        engines__err "folder name too long for a unix socket: $dir"; return 1
    fi
    if engines__is_root; then
        id -u postgres >/dev/null 2>&1 || { engines__err "running as root but there is no postgres user"; return 1; }
        chown -R postgres: "$dir" || return 1
        if ! runuser -u postgres -- test -w "$dir"; then
            engines__err "user postgres cannot write $dir (a parent folder is closed to it)"; return 1
        fi
    fi
    chmod 700 "$dir"
    local data=$dir/data
    if [ ! -f "$data/PG_VERSION" ]; then
        # C locale: byte-order collation and ctype; UTF8 text.
        if ! engines__as_pg "$bindir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C \
                >"$dir/initdb.log" 2>&1 </dev/null; then
            cat "$dir/initdb.log" >&2
            engines__err "initdb failed in $data"; return 1
        fi
        engines__as_pg tee -a "$data/postgresql.conf" >/dev/null <<EOF

# Test server: loopback only, socket in its own folder, no durability.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 50
shared_buffers = 32MB
log_min_messages = warning
EOF
    fi
    if engines__as_pg "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; then
        engines__err "a server already runs in $data"; return 1
    fi
    if ! engines__as_pg "$bindir/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 \
            -o "-p $port" start >/dev/null </dev/null; then
        tail -n 20 "$dir/server.log" >&2
        engines__err "could not start PostgreSQL on 127.0.0.1:$port"; return 1
    fi
    printf '%s\n' "$port" | engines__as_pg tee "$dir/port" >/dev/null
}

engines_stop_postgres() {
    if [ $# -ne 1 ]; then engines__err "usage: stop-postgres DIR"; return 2; fi
    local dir=$1 bindir
    [ -f "$dir/data/PG_VERSION" ] || { engines__err "no PostgreSQL server folder: $dir"; return 1; }
    bindir=$(engines__pg_bindir) || return 1
    if engines__as_pg "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
        engines__as_pg "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null </dev/null ||
            { engines__err "could not stop the server in $dir"; return 1; }
    fi
}

engines__psql() {
    local port=$1; shift
    PGCONNECT_TIMEOUT=10 psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@" </dev/null
}

engines_start_sharded() {
    if [ $# -ne 2 ]; then engines__err "usage: start-sharded DIR BASEPORT"; return 2; fi
    local dir=$1 base=$2 i
    engines__check_port "$base" || return 2
    mkdir -p "$dir" || return 1
    # The server folders inside must be reachable by the postgres user.
    if engines__is_root; then chown postgres: "$dir" || return 1; fi
    for i in 0 1 2; do
        if ! engines_start_postgres "$dir/node$i" $((base + i)); then
            engines_stop_sharded "$dir" 2>/dev/null
            return 1
        fi
    done
    # Every database created on the coordinator from template1 (as `run`
    # does) comes with postgres_fdw, dblink, one foreign server per shard
    # and the helper functions of sharded_setup.sql.
    if ! engines__psql "$base" -d template1 \
            -v shard1_port=$((base + 1)) -v shard2_port=$((base + 2)) \
            -f "$ENGINES_SQL_DIR/sharded_setup.sql" >/dev/null; then
        engines__err "could not set up the coordinator on port $base"
        engines_stop_sharded "$dir" 2>/dev/null
        return 1
    fi
}

engines_stop_sharded() {
    if [ $# -ne 1 ]; then engines__err "usage: stop-sharded DIR"; return 2; fi
    local dir=$1 i status=0
    for i in 0 1 2; do
        [ -d "$dir/node$i/data" ] || continue
        engines_stop_postgres "$dir/node$i" || status=1
    done
    return "$status"
}

# --- running a script --------------------------------------------------------

engines_run() {
    if [ $# -lt 2 ]; then engines__err "usage: run ENGINE WORKDIR [PORT]"; return 2; fi
    local engine=$1 dir=$2
    [ -f "$dir/script.sql" ] || { engines__err "no script.sql in $dir"; return 2; }
    dir=$(cd "$dir" && pwd)
    case $engine in
        sqlite)
            # -bail: stop at the first error with exit status 1.
            (cd "$dir" && sqlite3 -bail -batch :memory: <script.sql)
            ;;
        duckdb)
            (cd "$dir" && "$ENGINES_DUCKDB_RUNNER" "$dir" </dev/null)
            ;;
        postgres|postgres-sharded)
            if [ $# -ne 3 ]; then engines__err "usage: run $engine WORKDIR PORT"; return 2; fi
            engines__check_port "$3" || return 2
            engines__run_postgres "$engine" "$dir" "$3"
            ;;
        *)
            engines__err "unknown engine '$engine' (sqlite, postgres, postgres-sharded, duckdb)"
            return 2
            ;;
    esac
}

engines__run_postgres() {
    local engine=$1 dir=$2 port=$3 db status i
    db="run_$$_${RANDOM}${RANDOM}"
    local ports=("$port") create vars=()
    if [ "$engine" = postgres-sharded ]; then
        ports+=($((port + 1)) $((port + 2)))
        # template1 carries the sharding setup (see sharded_setup.sql).
        create="CREATE DATABASE $db TEMPLATE template1"
        vars=(-v sharded=1)
    else
        # Byte-order collation and classification whatever the cluster's
        # defaults. ENGINES_PG_ENCODING=SQL_ASCII accepts any byte except
        # NUL (no UTF-8 validation; character functions then work on bytes).
        create="CREATE DATABASE $db TEMPLATE template0 ENCODING '${ENGINES_PG_ENCODING:-UTF8}' LC_COLLATE 'C' LC_CTYPE 'C'"
    fi
    # A fresh database per run (and per shard), dropped afterwards.
    for i in "${ports[@]}"; do
        engines__psql "$i" -d postgres -c "$create" ||
            { engines__err "cannot create a database on port $i"; engines__drop_dbs "$db" "${ports[@]}"; return 1; }
    done
    if [ "$engine" = postgres-sharded ]; then
        # Point the coordinator's foreign servers at this run's shard databases.
        engines__psql "$port" -d "$db" -c \
            "ALTER SERVER shard1 OPTIONS (SET dbname '$db'); ALTER SERVER shard2 OPTIONS (SET dbname '$db')" ||
            { engines__drop_dbs "$db" "${ports[@]}"; return 1; }
    fi
    (cd "$dir" && PGCONNECT_TIMEOUT=10 PGCLIENTENCODING=${ENGINES_PG_ENCODING:-UTF8} psql -X -q -v ON_ERROR_STOP=1 "${vars[@]}" \
        -h 127.0.0.1 -p "$port" -U postgres -d "$db" -f script.sql </dev/null)
    status=$?
    engines__drop_dbs "$db" "${ports[@]}"
    return "$status"
}

engines__drop_dbs() {
    local db=$1 p; shift
    for p in "$@"; do
        engines__psql "$p" -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 ||
            engines__err "could not drop database $db on port $p"
    done
}

# --- command line ------------------------------------------------------------

engines_main() {
    local cmd=${1:-}
    [ $# -gt 0 ] && shift
    case $cmd in
        install)        engines_install "$@" ;;
        available)      engines_available "$@" ;;
        start-postgres) engines_start_postgres "$@" ;;
        stop-postgres)  engines_stop_postgres "$@" ;;
        start-sharded)  engines_start_sharded "$@" ;;
        stop-sharded)   engines_stop_sharded "$@" ;;
        run)            engines_run "$@" ;;
        *)
            sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
            return 2
            ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    engines_main "$@"
fi
