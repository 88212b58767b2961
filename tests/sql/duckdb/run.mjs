#!/usr/bin/env node
// Runs every statement of a SQL script file on a fresh in-memory DuckDB
// database, with the script's folder as the working directory, so that
// relative paths in the script (CSV inputs, output.txt) resolve next to it.
//
//   node tests/sql/duckdb/run.mjs DIR/script.sql
//
// The script writes its own output (COPY ... TO 'output.txt'); this runner
// prints nothing on success. On the first failing statement it prints the
// statement's number and DuckDB's error message to stderr and exits with 1.
// Exit status 2 means a usage error or an unreadable script.
import { readFileSync } from 'node:fs';
import { dirname, resolve, basename } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

function fail(status, message) {
  process.stderr.write(`run.mjs: ${message}\n`);
  process.exit(status);
}

const args = process.argv.slice(2);
if (args.length !== 1 || args[0].startsWith('-')) {
  fail(2, 'usage: node run.mjs SCRIPT.sql');
}

const scriptPath = resolve(args[0]);
let sql;
try {
  sql = readFileSync(scriptPath);
} catch (e) {
  fail(2, `cannot read ${scriptPath}: ${e.message}`);
}
try {
  // Invalid UTF-8 must not be silently replaced by U+FFFD.
  sql = new TextDecoder('utf-8', { fatal: true }).decode(sql);
} catch (e) {
  fail(2, `${scriptPath} is not valid UTF-8`);
}
process.chdir(dirname(scriptPath));

// DuckDB refuses to extract statements from a script that has none; a
// script of only blanks and comments simply has nothing to do.
const withoutComments = sql.replace(/\/\*[\s\S]*?\*\//g, '').replace(/--[^\n]*/g, '');
if (withoutComments.trim() === '') {
  process.exit(0);
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
let status = 0;
try {
  let extracted;
  try {
    extracted = await connection.extractStatements(sql);
  } catch (e) {
    throw new Error(`${basename(scriptPath)}: cannot parse script: ${e.message}`);
  }
  // Statements are prepared one at a time, right before they run, so a
  // statement may use tables that earlier statements created.
  for (let i = 0; i < extracted.count; i++) {
    try {
      const prepared = await extracted.prepare(i);
      await prepared.run();
    } catch (e) {
      throw new Error(`${basename(scriptPath)}: statement ${i + 1} of ${extracted.count} failed: ${e.message}`);
    }
  }
} catch (e) {
  process.stderr.write(`run.mjs: ${e.message}\n`);
  status = 1;
} finally {
  connection.closeSync();
  instance.closeSync();
}
process.exitCode = status;
