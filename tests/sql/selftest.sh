#!/usr/bin/env bash
# Checks the database-engine harness end to end: installs what is missing,
# starts a PostgreSQL server and a sharded PostgreSQL setup (coordinator plus
# two shards) on free loopback ports, runs every example of examples/ on its
# engine and compares output.txt with expected.txt byte for byte, checks that
# failing scripts fail, and stops the servers again.
#
#   bash tests/sql/selftest.sh
#
# An engine that cannot be installed is skipped with a message. Exit status:
# 0 when every check of every available engine passed, 1 otherwise.
# SELFTEST_PORT sets the first port tried (default 55432).
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
engines="$here/engines.sh"
examples="$here/examples"

passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); printf 'PASS  %s\n' "$*"; }
fail() { failed=$((failed + 1)); printf 'FAIL  %s\n' "$*"; }
skip() { skipped=$((skipped + 1)); printf 'SKIP  %s\n' "$*"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ruletab-sql.XXXXXX") || exit 1
# When run as root the servers run as user postgres, which must reach the
# server folders inside.
chmod 755 "$tmp"
pg_dir='' sharded_dir=''
cleanup() {
    [ -n "$pg_dir" ] && "$engines" stop-postgres "$pg_dir"
    [ -n "$sharded_dir" ] && "$engines" stop-sharded "$sharded_dir"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== install"
"$engines" install || echo "selftest: some engines could not be installed; they are skipped"
available=" $("$engines" available) "
has() { [[ $available == *" $1 "* ]]; }

# True when nothing listens on 127.0.0.1:$1.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Prints the first port from $1 on such that $2 consecutive ports are free.
free_ports() {
    local p=$1 n=$2 i ok
    while [ "$p" -lt $(( $1 + 500 )) ]; do
        ok=1
        for ((i = 0; i < n; i++)); do
            port_free $((p + i)) || { ok=0; break; }
        done
        [ "$ok" = 1 ] && { echo "$p"; return 0; }
        p=$((p + n))
    done
    return 1
}

next_port=${SELFTEST_PORT:-55432}
pg_port='' sharded_port=''

# start_servers KIND COUNT: starts the servers, trying further ports if one
# is taken meanwhile; sets started_dir and started_port.
start_servers() {
    local kind=$1 count=$2 dir port try
    for try in 1 2 3; do
        port=$(free_ports "$next_port" "$count") || return 1
        next_port=$((port + count))
        dir="$tmp/$kind-$port"
        mkdir -p "$dir"
        if "$engines" "start-$kind" "$dir" "$port"; then
            started_dir=$dir started_port=$port
            return 0
        fi
        "$engines" "stop-$kind" "$dir" >/dev/null 2>&1
    done
    return 1
}

echo "== servers"
if has postgres; then
    if start_servers postgres 1; then
        pg_dir=$started_dir pg_port=$started_port
        pass "PostgreSQL server started on 127.0.0.1:$pg_port"
    else
        fail "could not start a PostgreSQL server"
    fi
fi
if has postgres-sharded; then
    if start_servers sharded 3; then
        sharded_dir=$started_dir sharded_port=$started_port
        pass "sharded PostgreSQL started on 127.0.0.1:$sharded_port-$((sharded_port + 2))"
    else
        fail "could not start the sharded PostgreSQL servers"
    fi
fi

# run_engine ENGINE WORKDIR: runs WORKDIR/script.sql on ENGINE.
run_engine() {
    case $1 in
        postgres)         [ -n "$pg_port" ] && "$engines" run postgres "$2" "$pg_port" ;;
        postgres-sharded) [ -n "$sharded_port" ] && "$engines" run postgres-sharded "$2" "$sharded_port" ;;
        *)                "$engines" run "$1" "$2" ;;
    esac
}

dialect_of() { [ "$1" = postgres-sharded ] && echo postgres || echo "$1"; }

echo "== examples"
# The examples of all dialects load the same data and must give the same lines.
for d in postgres duckdb; do
    for f in pairs.csv expected.txt; do
        if cmp -s "$examples/sqlite/$f" "$examples/$d/$f"; then
            pass "examples/$d/$f equals examples/sqlite/$f"
        else
            fail "examples/$d/$f differs from examples/sqlite/$f"
        fi
    done
done

for engine in sqlite duckdb postgres postgres-sharded; do
    if ! has "$engine"; then
        skip "$engine: not available here (engines.sh install could not provide it)"
        continue
    fi
    dialect=$(dialect_of "$engine")
    work="$tmp/example-$engine"
    cp -R "$examples/$dialect" "$work"
    if [ "$engine" = postgres-sharded ]; then
        # Also prove that the tables really are foreign tables on both shards.
        cat >>"$work/script.sql" <<'EOF'
DO $check$
BEGIN
    IF (SELECT count(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
         WHERE i.inhparent = 'pairs'::regclass AND c.relkind = 'f') <> 2 THEN
        RAISE EXCEPTION 'pairs is not split into two foreign tables';
    END IF;
    IF (SELECT min(row_count) FROM sharded_row_counts('pairs')) = 0
       OR (SELECT min(row_count) FROM sharded_row_counts('result')) = 0 THEN
        RAISE EXCEPTION 'rows are not spread over both shards';
    END IF;
END
$check$;
EOF
    fi
    if ! run_engine "$engine" "$work" >"$work/stdout" 2>"$work/stderr"; then
        fail "$engine: examples/$dialect/script.sql failed:"
        sed 's/^/      /' "$work/stderr"
    elif [ ! -f "$work/output.txt" ]; then
        fail "$engine: examples/$dialect/script.sql wrote no output.txt"
    elif cmp -s "$work/output.txt" "$work/expected.txt"; then
        pass "$engine: examples/$dialect output.txt equals expected.txt byte for byte"
    else
        fail "$engine: examples/$dialect output.txt differs from expected.txt:"
        diff <(cat -A "$work/expected.txt") <(cat -A "$work/output.txt") |
            head -n 20 | sed 's/^/      /'
    fi
done

echo "== failures are reported"
# Each script fails in its second step; the step writing output.txt after it
# must not run, the exit status must be non-zero and the message on stderr.
write_failing_script() {
    local dialect=$1 kind=$2 dir=$3 bad
    case $kind in
        sql)
            bad="INSERT INTO no_such_table VALUES ('x');" ;;
        csv)
            case $dialect in
                sqlite)   bad=".import --csv --skip 1 no_such_table.csv t" ;;
                duckdb)   bad="COPY t FROM 'no_such_table.csv' (FORMAT csv, HEADER true);" ;;
                postgres) bad="\\copy t FROM 'no_such_table.csv' WITH (FORMAT csv, HEADER true)" ;;
            esac ;;
    esac
    case $dialect in
        sqlite)
            printf '%s\n' "CREATE TABLE t (x TEXT);" "$bad" ".output output.txt" "SELECT 'reached';" ;;
        duckdb)
            printf '%s\n' "CREATE TABLE t (x VARCHAR);" "$bad" \
                "COPY (SELECT 'reached' AS line) TO 'output.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');" ;;
        postgres)
            printf '%s\n' "CREATE TABLE t (x text);" "$bad" "\\o output.txt" "SELECT 'reached';" "\\o" ;;
    esac >"$dir/script.sql"
}

for engine in sqlite duckdb postgres postgres-sharded; do
    has "$engine" || continue
    dialect=$(dialect_of "$engine")
    for kind in sql csv; do
        work="$tmp/failing-$engine-$kind"
        mkdir -p "$work"
        write_failing_script "$dialect" "$kind" "$work"
        run_engine "$engine" "$work" >"$work/stdout" 2>"$work/stderr"
        status=$?
        if [ "$status" -eq 0 ]; then
            fail "$engine: a script with a failing statement ($kind) exited with 0"
        elif [ -e "$work/output.txt" ]; then
            fail "$engine: statements after the failing one ($kind) still ran"
        elif ! grep -q no_such_table "$work/stderr"; then
            fail "$engine: the error ($kind) is not on stderr:"
            sed 's/^/      /' "$work/stderr"
        else
            pass "$engine: failing statement ($kind) stops the script with status $status"
        fi
    done
done

# Every run leaves no database behind on the servers.
for server in "postgres $pg_port" "postgres-sharded $sharded_port"; do
    read -r engine port <<<"$server"
    [ -n "$port" ] || continue
    ports=("$port")
    [ "$engine" = postgres-sharded ] && ports+=($((port + 1)) $((port + 2)))
    for p in "${ports[@]}"; do
        left=$(psql -X -At -h 127.0.0.1 -p "$p" -U postgres -d postgres \
                   -c "SELECT count(*) FROM pg_database WHERE datname LIKE 'run\\_%'" </dev/null 2>&1)
        if [ "$left" = 0 ]; then
            pass "$engine: no run database left on port $p"
        else
            fail "$engine: run databases left on port $p: $left"
        fi
    done
done

echo "== stopping servers"
if [ -n "$pg_dir" ]; then
    "$engines" stop-postgres "$pg_dir" && pass "PostgreSQL server stopped" || fail "stop-postgres failed"
    pg_dir=''
fi
if [ -n "$sharded_dir" ]; then
    "$engines" stop-sharded "$sharded_dir" && pass "sharded PostgreSQL stopped" || fail "stop-sharded failed"
    sharded_dir=''
fi
for p in $pg_port $sharded_port ${sharded_port:+$((sharded_port + 1)) $((sharded_port + 2))}; do
    if port_free "$p"; then
        pass "port $p is free again"
    else
        fail "port $p still has a listener"
    fi
done

echo "selftest: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
