-- Example for `engines.sh run duckdb DIR`: node duckdb/run.mjs DIR/script.sql
-- Loads a quoted CSV as text, derives lines with joins and writes them
-- byte-exactly to output.txt.
CREATE TABLE pairs (rownum BIGINT, k VARCHAR, v VARCHAR);
-- ALLOW_QUOTED_NULLS false: "" loads as an empty string, not NULL.
-- AUTO_DETECT false: no sniffing of types, header or comment lines.
COPY pairs FROM 'pairs.csv' (FORMAT csv, HEADER true, DELIMITER ',', QUOTE '"', ESCAPE '"',
    ALLOW_QUOTED_NULLS false, AUTO_DETECT false, MAX_LINE_SIZE 1000000000);

CREATE TABLE lead (rownum BIGINT, digits VARCHAR);
CREATE TABLE result (sec INTEGER, n BIGINT, line VARCHAR);

-- leading digits of v ('' when none)
INSERT INTO lead SELECT rownum, regexp_extract(v, '^[0-9]+') FROM pairs;

-- 1: every value back, in input order
INSERT INTO result SELECT 1, 2 * rownum, k FROM pairs;
INSERT INTO result SELECT 1, 2 * rownum + 1, v FROM pairs;
-- 2: all distinct values, byte order (the default collation; COLLATE C says so)
INSERT INTO result SELECT 2, 0, x FROM (SELECT k AS x FROM pairs UNION SELECT v FROM pairs);
-- 3: is the first byte a digit : leading digits of k : leading digits of v
--    (regexp_matches searches; the ~ operator would need a full match)
INSERT INTO result
SELECT 3, p.rownum,
       CASE WHEN regexp_matches(p.k, '^[0-9]') THEN 'digit' ELSE 'other' END
       || ':' || regexp_extract(p.k, '^[0-9]+')
       || ':' || l.digits
FROM pairs p JOIN lead l ON l.rownum = p.rownum;
-- 4: join on values
INSERT INTO result
SELECT 4, a.rownum, a.k || '|' || b.v FROM pairs a JOIN pairs b ON a.v = b.k;
-- 5: leading integers of any length in numeric order, without leading zeros
INSERT INTO result
SELECT 5,
       row_number() OVER (ORDER BY length(ltrim(digits, '0')), ltrim(digits, '0') COLLATE C, rownum),
       'n=' || CASE WHEN ltrim(digits, '0') = '' THEN '0' ELSE ltrim(digits, '0') END
FROM lead WHERE digits <> '';

-- Raw lines: CSV writer with quoting and escaping switched off; one column,
-- so the delimiter never appears; each value followed by "\n".
COPY (SELECT line FROM result ORDER BY sec, n, line COLLATE C)
    TO 'output.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');
