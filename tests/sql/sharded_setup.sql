-- Sets up a PostgreSQL coordinator whose tables can be spread over two
-- shard servers. `engines.sh start-sharded` runs this file with psql on the
-- coordinator's template1, so every database created later on the
-- coordinator has it all:
--
--   psql -v shard1_port=55433 -v shard2_port=55434 -d template1 -f sharded_setup.sql
--
-- The foreign servers point at database `postgres` on each shard;
-- `engines.sh run postgres-sharded` creates one database of the same name
-- on all three servers and re-points shard1/shard2 at it
-- (ALTER SERVER shardN OPTIONS (SET dbname '...')).
--
-- In a script:
--
--   CALL create_sharded_table('edge', 'rownum bigint, src text, dst text', 'rownum');
--
-- creates the table `edge` on both shards and, on the coordinator, a table
-- `edge` hash-partitioned on the key column whose two partitions are foreign
-- tables (edge_shard1, edge_shard2) stored on the shards. Statements then
-- use `edge` like any table. Checked on PostgreSQL 15:
--   works:  INSERT ... VALUES and INSERT ... SELECT with joins over several
--           sharded tables (rows are routed to the shards); client-side
--           \copy edge FROM 'edge.csv' (routed too); UPDATE; DELETE;
--           TRUNCATE; INSERT ... RETURNING; INSERT ... ON CONFLICT DO NOTHING
--           without a conflict target (it never finds a conflict);
--           INSERT ... SELECT ... EXCEPT SELECT ... or WHERE NOT EXISTS (...)
--           to insert only new rows; CREATE INDEX (non-unique).
--   fails:  INSERT ... ON CONFLICT (cols) ... (no unique index can exist);
--           CREATE UNIQUE INDEX, PRIMARY KEY, UNIQUE ("contains partitions
--           that are foreign tables"); MERGE into the sharded table ("not
--           supported for foreign tables"); server-side COPY edge FROM
--           'edge.csv' with a relative name (read by the server relative to
--           its data folder): use \copy.
--
-- A script meant for both the plain and the sharded server can choose with
-- psql's conditional; `run postgres-sharded` defines the variable `sharded`:
--
--   \if :{?sharded}
--   CALL create_sharded_table('edge', 'rownum bigint, src text, dst text', 'rownum');
--   \else
--   CREATE TABLE edge (rownum bigint, src text, dst text);
--   \endif

\set ON_ERROR_STOP on

CREATE EXTENSION IF NOT EXISTS postgres_fdw;
CREATE EXTENSION IF NOT EXISTS dblink;

-- batch_size: INSERT sends rows to a shard 1000 at a time, not one round trip each;
-- fetch_size: scans fetch 10000 rows at a time; async_capable: both shards are scanned at once.
CREATE SERVER shard1 FOREIGN DATA WRAPPER postgres_fdw
    OPTIONS (host '127.0.0.1', port :'shard1_port', dbname 'postgres',
             batch_size '1000', fetch_size '10000', async_capable 'true');
CREATE SERVER shard2 FOREIGN DATA WRAPPER postgres_fdw
    OPTIONS (host '127.0.0.1', port :'shard2_port', dbname 'postgres',
             batch_size '1000', fetch_size '10000', async_capable 'true');
-- Shards trust loopback connections; no password is needed.
CREATE USER MAPPING FOR PUBLIC SERVER shard1 OPTIONS (user 'postgres');
CREATE USER MAPPING FOR PUBLIC SERVER shard2 OPTIONS (user 'postgres');

-- create_sharded_table(name, column definitions, partition key column)
CREATE PROCEDURE create_sharded_table(table_name text, column_defs text, key_column text)
LANGUAGE plpgsql AS $fn$
DECLARE
    shard text;
    i integer;
BEGIN
    EXECUTE format('CREATE TABLE %I (%s) PARTITION BY HASH (%I)',
                   table_name, column_defs, key_column);
    FOR i IN 1..2 LOOP
        shard := 'shard' || i;
        -- dblink accepts the foreign server's name as its connection.
        PERFORM dblink_exec(shard, format('CREATE TABLE %I (%s)', table_name, column_defs));
        EXECUTE format(
            'CREATE FOREIGN TABLE %I PARTITION OF %I'
            ' FOR VALUES WITH (MODULUS 2, REMAINDER %s)'
            ' SERVER %I OPTIONS (schema_name %L, table_name %L)',
            table_name || '_' || shard, table_name, i - 1, shard, 'public', table_name);
    END LOOP;
END
$fn$;

-- create_sharded_table(name, column names): every column text, partitioned
-- on the first column.
CREATE PROCEDURE create_sharded_table(table_name text, column_names text[])
LANGUAGE plpgsql AS $fn$
BEGIN
    CALL create_sharded_table(
        table_name,
        (SELECT string_agg(format('%I text', c), ', ' ORDER BY n)
           FROM unnest(column_names) WITH ORDINALITY AS u(c, n)),
        column_names[1]);
END
$fn$;

-- Rows stored on each shard, for checking that data really is spread out.
CREATE FUNCTION sharded_row_counts(table_name text)
RETURNS TABLE (shard text, row_count bigint) LANGUAGE plpgsql AS $fn$
DECLARE
    i integer;
BEGIN
    FOR i IN 1..2 LOOP
        shard := 'shard' || i;
        EXECUTE format('SELECT count(*) FROM %I', table_name || '_' || shard) INTO row_count;
        RETURN NEXT;
    END LOOP;
END
$fn$;
