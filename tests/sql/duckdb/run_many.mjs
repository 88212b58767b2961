#!/usr/bin/env node
// Runs several SQL script files, each on its own fresh in-memory DuckDB database with its
// folder as the working directory, in one process (one start of Node and DuckDB for many
// small test cases):
//
//   node tests/sql/duckdb/run_many.mjs DIR1/script.sql DIR2/script.sql ...
//
// A script that fails is reported on stderr (its path and DuckDB's message) and the rest still
// run; the exit status is 1 when any failed.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

async function runScript(scriptPath) {
  const sql = new TextDecoder('utf-8', { fatal: true }).decode(readFileSync(scriptPath));
  process.chdir(dirname(scriptPath));
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  try {
    const extracted = await connection.extractStatements(sql);
    for (let i = 0; i < extracted.count; i++) {
      try {
        const prepared = await extracted.prepare(i);
        await prepared.run();
      } catch (e) {
        throw new Error(`statement ${i + 1} of ${extracted.count}: ${e.message}`);
      }
    }
  } finally {
    connection.closeSync();
    instance.closeSync();
  }
}

let failed = 0;
for (const arg of process.argv.slice(2)) {
  const scriptPath = resolve(arg);
  try {
    await runScript(scriptPath);
  } catch (e) {
    failed++;
    process.stderr.write(`run_many.mjs: ${scriptPath}: ${e.message}\n`);
  }
}
process.exitCode = failed === 0 ? 0 : 1;
