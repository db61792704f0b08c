// Runs the README's quick start against the built binary: every shell block
// of that section, in order, in one shell, on a fresh data directory, and
// compares what each prints with the answer the README shows beneath it
// ("…" stands for any text). The README cannot drift from the program.

import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binary, environment, serve, tempDir } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The quick start's steps: each shell block with the text block that follows
// it, if any.
export function quickStartSteps(readme) {
  const start = readme.indexOf('\n## Quick start\n');
  assert.ok(start >= 0, 'the README has a quick start');
  const rest = readme.slice(start + 1);
  const next = rest.indexOf('\n## ', 3);
  const section = next >= 0 ? rest.slice(0, next) : rest;
  const blocks = [...section.matchAll(/^```(\w+)\n([\s\S]*?)^```$/gm)].map((m) => ({ lang: m[1], body: m[2] }));
  const steps = [];
  for (const b of blocks) {
    if (b.lang === 'sh') steps.push({ script: b.body, expected: null });
    else if (b.lang === 'text' && steps.length && steps.at(-1).expected === null) steps.at(-1).expected = b.body;
  }
  return steps;
}

function pattern(expected) {
  const escaped = expected.trim().split('…').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp(`^${escaped.join('[\\s\\S]*?')}$`);
}

function bash(script, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-c', script], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('error', reject);
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, stdout, stderr }); });
  });
}

test('the README quick start gives the answers it shows', async (t) => {
  const steps = quickStartSteps(readFileSync(path.join(root, 'README.md'), 'utf8'));
  assert.ok(steps.length >= 5, 'the quick start has its steps');
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const dataDir = path.join(tmp.dir, 'qs_data');
  const srv = await serve({ dataDir });
  t.after(() => srv.cleanup());

  // The program stands where the README's run script would build it, and the
  // server listens where this test started it.
  const marker = '@@tavix-readme-step@@';
  const script = steps
    .map((s) => s.script.replaceAll('./scripts/run', `"${binary}"`).replaceAll('127.0.0.1:8090', `127.0.0.1:${srv.port}`))
    .join(`echo ${marker}\n`) + `echo ${marker}\n`;
  const r = await bash(script, { cwd: tmp.dir, env: environment({ TAVIX_QS_DATA: dataDir }) });
  assert.equal(r.code, 0, r.stderr);
  const outputs = r.stdout.split(`${marker}\n`);
  steps.forEach((s, i) => {
    if (s.expected === null) return;
    assert.match(outputs[i].trim(), pattern(s.expected), `step ${i + 1}:\n${s.script}`);
  });
});
