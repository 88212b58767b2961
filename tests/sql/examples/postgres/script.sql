-- Example for `engines.sh run postgres DIR PORT` and
-- `engines.sh run postgres-sharded DIR BASEPORT` (which sets :sharded).
-- Loads a quoted CSV as text, derives lines with joins and writes them
-- byte-exactly to output.txt. Files are read and written by psql itself
-- (\copy, \o), relative to its working directory. The runner sets the
-- client encoding (PGCLIENTENCODING) to the database's, so no byte is
-- converted on the way in or out.
\if :{?sharded}
CALL create_sharded_table('pairs', 'rownum bigint, k text, v text', 'rownum');
CALL create_sharded_table('lead', 'rownum bigint, digits text', 'rownum');
CALL create_sharded_table('result', 'sec integer, n bigint, line text', 'n');
\else
CREATE TABLE pairs (rownum bigint, k text, v text);
CREATE TABLE lead (rownum bigint, digits text);
CREATE TABLE result (sec integer, n bigint, line text);
\endif

-- In CSV format a quoted "" is an empty string; only an unquoted empty
-- field would be NULL.
\copy pairs FROM 'pairs.csv' WITH (FORMAT csv, HEADER true)

-- leading digits of v (substring gives NULL when there are none)
INSERT INTO lead SELECT rownum, coalesce(substring(v FROM '^[0-9]+'), '') FROM pairs;

-- 1: every value back, in input order
INSERT INTO result SELECT 1, 2 * rownum, k FROM pairs;
INSERT INTO result SELECT 1, 2 * rownum + 1, v FROM pairs;
-- 2: all distinct values, byte order
INSERT INTO result SELECT 2, 0, x FROM (SELECT k AS x FROM pairs UNION SELECT v FROM pairs) AS u;
-- 3: is the first byte a digit : leading digits of k : leading digits of v
INSERT INTO result
SELECT 3, p.rownum,
       CASE WHEN p.k ~ '^[0-9]' THEN 'digit' ELSE 'other' END
       || ':' || coalesce(substring(p.k FROM '^[0-9]+'), '')
       || ':' || l.digits
FROM pairs p JOIN lead l ON l.rownum = p.rownum;
-- 4: join on values
INSERT INTO result
SELECT 4, a.rownum, a.k || '|' || b.v FROM pairs a JOIN pairs b ON a.v = b.k;
-- 5: leading integers of any length in numeric order, without leading zeros
INSERT INTO result
SELECT 5,
       row_number() OVER (ORDER BY length(ltrim(digits, '0')), ltrim(digits, '0') COLLATE "C", rownum),
       'n=' || CASE WHEN ltrim(digits, '0') = '' THEN '0' ELSE ltrim(digits, '0') END
FROM lead WHERE digits <> '';

-- Raw lines: unaligned, no header or footer; each value followed by "\n".
\pset format unaligned
\pset tuples_only on
\o output.txt
SELECT line FROM result ORDER BY sec, n, line COLLATE "C";
\o
