// Runs the built server binary on fresh temporary data directories.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const binary = process.env.TAVIX_BIN
  ? path.resolve(process.env.TAVIX_BIN)
  : path.join(root, 'build', 'test', 'cmd', 'tavix-backend', 'tavix-backend');

// A temporary directory removed again by cleanup().
export function tempDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavix-e2e-'));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// The environment of a run: no inherited data directory or recovery
// credentials, colours off, plus `extra`.
export function environment(extra = {}) {
  const env = { ...process.env, NO_COLOR: '1' };
  for (const name of ['TAVIX_QS_DATA', 'TAVIX_BACKUP_ONLY', 'TAVIX_CONTROL',
    'TAVIX_RECOVERY_SUPERUSER_EMAIL', 'TAVIX_RECOVERY_SUPERUSER_PASSWORD']) {
    delete env[name];
  }
  return { ...env, ...extra };
}

// Starts the binary; `done` resolves with { code, signal, stdout, stderr }.
// `input`, when given, is written to the standard input, which is then
// closed.
export function start(args, { env = {}, input } = {}) {
  const child = spawn(binary, args, {
    env: environment(env),
    stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
  });
  if (input !== undefined) child.stdin.end(input);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  return { child, done };
}

// Runs the binary to its end (bounded, so a hang fails the test).
export async function run(args, options = {}) {
  const { child, done } = start(args, options);
  const timer = setTimeout(() => child.kill('SIGKILL'), options.timeoutMs ?? 30000);
  try {
    return await done;
  } finally {
    clearTimeout(timer);
  }
}

// Resolves once `file` exists, polling; rejects after `timeoutMs`.
export async function waitForFile(file, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  while (!existsSync(file)) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${file}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Runs one SQL statement on a database file with the sqlite3 shell and
// returns its rows as objects.
export async function query(dbFile, sql) {
  const { execFileSync } = await import('node:child_process');
  const out = execFileSync('sqlite3', ['-readonly', '-json', dbFile, sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}
