// Runs the SQL statements of a file (separated by ";" at line ends) in an in-memory DuckDB.
// Copied into bench/peers/ by bench.py, next to the package it imports.
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

const statements = readFileSync(process.argv[2], 'utf8').split(/;\s*\n/).filter((s) => s.trim());
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
for (const statement of statements) await connection.run(statement);
