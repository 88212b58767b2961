-- Example for `engines.sh run sqlite DIR`: sqlite3 -bail :memory: < script.sql
-- Loads a quoted CSV as text, derives lines with joins and writes them
-- byte-exactly to output.txt.
CREATE TABLE pairs (rownum INTEGER, k TEXT, v TEXT);
-- Every field quoted: "" loads as an empty string, never NULL. The table
-- exists, so --skip 1 drops the header line.
.import --csv --skip 1 pairs.csv pairs

CREATE TABLE lead (rownum INTEGER, digits TEXT);
CREATE TABLE result (sec INTEGER, n INTEGER, line TEXT);

-- leading digits of v: strip them with ltrim and keep what was stripped
INSERT INTO lead
SELECT rownum, substr(v, 1, length(v) - length(ltrim(v, '0123456789'))) FROM pairs;

-- 1: every value back, in input order
INSERT INTO result SELECT 1, 2 * rownum, k FROM pairs;
INSERT INTO result SELECT 1, 2 * rownum + 1, v FROM pairs;
-- 2: all distinct values, byte order (BINARY is the default collation)
INSERT INTO result SELECT 2, 0, x FROM (SELECT k AS x FROM pairs UNION SELECT v FROM pairs);
-- 3: is the first byte a digit (REGEXP comes with the sqlite3 shell) :
--    leading digits of k : leading digits of v (join on rownum)
INSERT INTO result
SELECT 3, p.rownum,
       CASE WHEN p.k REGEXP '^[0-9]' THEN 'digit' ELSE 'other' END
       || ':' || substr(p.k, 1, length(p.k) - length(ltrim(p.k, '0123456789')))
       || ':' || l.digits
FROM pairs p JOIN lead l ON l.rownum = p.rownum;
-- 4: join on values
INSERT INTO result
SELECT 4, a.rownum, a.k || '|' || b.v FROM pairs a JOIN pairs b ON a.v = b.k;
-- 5: leading integers of any length in numeric order, without leading zeros
INSERT INTO result
SELECT 5,
       row_number() OVER (ORDER BY length(ltrim(digits, '0')), ltrim(digits, '0'), rownum),
       'n=' || CASE WHEN ltrim(digits, '0') = '' THEN '0' ELSE ltrim(digits, '0') END
FROM lead WHERE digits <> '';

-- Raw lines: list mode, no header; each value followed by "\n".
.headers off
.mode list
.separator "|" "\n"
.output output.txt
SELECT line FROM result ORDER BY sec, n, line;
.output stdout
