// Runs the script.sql that `ruletab --sql=duckdb INPUT FOLDER` writes, in a fresh in-memory
// DuckDB database with FOLDER as the working directory (the script loads its data files and
// writes output.txt there). It is what scripts/ruletab-duckdb runs:
//
//   scripts/ruletab-duckdb FOLDER...      (a folder holding script.sql, or a script file)
//
// DuckDB has no loop statement, so the passes of --fixpoint stand between two marker lines
// (`-- ruletab: repeat from here ...` and `-- ruletab: repeat up to here`): they are run
// again while the view ruletab_added shows rows the last run of them added. Everything else
// runs once, statement by statement, each prepared right before it runs so that it may use
// the tables earlier ones created.
//
// Several folders run one after the other, each on its own database, in one process (the tests
// run hundreds of small jobs). A failing statement is reported on stderr with its folder, its
// number and DuckDB's message, and the next folder still runs. Exit status: 0 when every script
// ran, 1 when one failed, 2 for a usage error.
import { readFileSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

const kRepeatBegin = '-- ruletab: repeat from here while ruletab_added > 0';
const kRepeatEnd = '-- ruletab: repeat up to here';
const kMostPasses = 2n ** 40n;  // a guard: a program of n rows needs fewer passes than rows

// Statements of a piece of script; none for one of only blanks and comments (DuckDB refuses to
// extract statements from it).
async function runPiece(connection, sql, what) {
  const bare = sql.replace(/\/\*[\s\S]*?\*\//g, '').replace(/--[^\n]*/g, '');
  if (bare.trim() === '') return;
  const extracted = await connection.extractStatements(sql);
  for (let i = 0; i < extracted.count; i++) {
    try {
      const prepared = await extracted.prepare(i);
      await prepared.run();
    } catch (e) {
      throw new Error(`${what}: statement ${i + 1} of ${extracted.count} failed: ${e.message}`);
    }
  }
}

async function runScript(scriptPath) {
  let sql;
  try {
    // Invalid UTF-8 must not be silently replaced by U+FFFD.
    sql = new TextDecoder('utf-8', { fatal: true }).decode(readFileSync(scriptPath));
  } catch (e) {
    throw new Error(e instanceof TypeError ? 'the script is not valid UTF-8' : `cannot read it: ${e.message}`);
  }
  process.chdir(dirname(scriptPath));
  const lines = sql.split('\n');
  const begin = lines.indexOf(kRepeatBegin);
  const end = lines.indexOf(kRepeatEnd);
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  try {
    if (begin < 0 || end < begin) {
      await runPiece(connection, sql, 'script');
      return;
    }
    await runPiece(connection, lines.slice(0, begin).join('\n'), 'script');
    const passes = lines.slice(begin + 1, end).join('\n');
    for (let pass = 2n; ; pass++) {
      await runPiece(connection, passes, `pass ${pass} of --fixpoint`);
      const added = (await connection.runAndReadAll('SELECT added FROM ruletab_added')).getRows()[0][0];
      if (BigInt(added) === 0n) break;
      if (pass > kMostPasses) throw new Error('the passes of --fixpoint do not end');
    }
    await runPiece(connection, lines.slice(end + 1).join('\n'), 'script after the passes');
  } finally {
    connection.closeSync();
    instance.closeSync();
  }
}

const args = process.argv.slice(2);
if (args.length === 0 || args.some((arg) => arg.startsWith('-'))) {
  process.stderr.write('usage: ruletab-duckdb FOLDER...   (a folder holding script.sql, or a script file)\n');
  process.exit(2);
}
let failed = 0;
for (const arg of args) {
  let scriptPath = resolve(arg);
  try {
    if (statSync(scriptPath).isDirectory()) scriptPath = join(scriptPath, 'script.sql');
    await runScript(scriptPath);
  } catch (e) {
    failed++;
    process.stderr.write(`ruletab-duckdb: ${scriptPath}: ${e.message}\n`);
  }
}
process.exitCode = failed === 0 ? 0 : 1;
