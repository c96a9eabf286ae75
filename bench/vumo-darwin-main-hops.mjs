// Worker threads hopping to the main thread back to back, against the host's own event loop.
// Each row runs a host process of its own: its main thread loads vumo-darwin (so that its loop
// serves the main queue) and runs a 10 ms setInterval for `seconds`, while N worker threads call
// `appActivation.isActive()` (a synchronous hop to the main thread) in a loop without yielding,
// until their own `seconds` have passed. Rows: N = 0, 4, 8, 16, and 8 workers calling
// `appActivation.frontmostPid()` (no hop) as the baseline. Prints, per row, the timer's firings
// of the expected number, the latest firing's lateness (the longest gap between firings, less
// the 10 ms), and hops per second per worker (mean over the workers, and the slowest worker);
// medians over the rounds. Never fails.
//
//   node bench/vumo-darwin-main-hops.mjs [seconds=3] [rounds=3] [--also=ADDON_DIR...]
//
// Each `--also` measures another build (its addon folder) in the same run, the builds taking
// turns row by row.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const numbers = process.argv.slice(2).filter((arg) => !arg.startsWith('--'));
const options = (name) => process.argv.filter((arg) => arg.startsWith(`--${name}=`))
  .map((arg) => arg.slice(name.length + 3));
const seconds = Number(numbers[0] ?? 3);
const rounds = Number(numbers[1] ?? 3);
const otherAddonDirs = options('also');
const periodMs = 10;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The host of one row, in a process of its own: `--host DIR FUNCTION WORKERS SECONDS`.
async function host([dir, fn, workerCount, hostSeconds]) {
  const { Worker } = await import('node:worker_threads');
  const { createRequire } = await import('node:module');
  const addon = path.resolve(dir, 'vumo-darwin.node');
  createRequire(import.meta.url)(addon);  // on the main thread first: its loop serves the queue
  const durationMs = Number(hostSeconds) * 1000;
  const go = new Int32Array(new SharedArrayBuffer(4));
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const call = require(workerData.addon).appActivation[workerData.fn];
    parentPort.postMessage('ready');
    Atomics.wait(workerData.go, 0, 0);
    const end = performance.now() + workerData.durationMs;
    let calls = 0;
    while (performance.now() < end) {
      for (let i = 0; i < 16; ++i) call();
      calls += 16;
    }
    parentPort.postMessage(calls / (workerData.durationMs / 1000));
  `;
  const workers = [];
  const rates = [];
  await Promise.all(Array.from({ length: Number(workerCount) }, () => new Promise((ready) => {
    const worker = new Worker(source, { eval: true, workerData: { addon, fn, go, durationMs } });
    workers.push(new Promise((done) => worker.on('message', (message) => {
      if (message === 'ready') return ready();
      rates.push(message);
      worker.terminate().then(done);
    })));
  })));
  Atomics.store(go, 0, 1);
  Atomics.notify(go, 0);
  const start = performance.now();
  const firings = [];
  await new Promise((done) => {
    const timer = setInterval(() => {
      const now = performance.now();
      firings.push(now);
      if (now - start >= durationMs) {
        clearInterval(timer);
        done();
      }
    }, periodMs);
  });
  await Promise.all(workers);
  let latest = 0;
  let previous = start;
  for (const at of firings) {
    latest = Math.max(latest, at - previous - periodMs);
    previous = at;
  }
  const inTime = firings.filter((at) => at - start <= durationMs).length;
  const result = {
    firings: inTime,
    expected: Math.floor(durationMs / periodMs),
    latestMs: latest,
    perWorker: rates.length ? rates.reduce((a, b) => a + b, 0) / rates.length : null,
    slowest: rates.length ? Math.min(...rates) : null,
  };
  process.stdout.write(JSON.stringify(result) + '\n');
}

function runRow(dir, fn, workers) {
  const child = spawnSync(process.execPath, [self, '--host', dir, fn, String(workers), String(seconds)],
    { encoding: 'utf8', timeout: (seconds * 20 + 60) * 1000 });
  try {
    return JSON.parse(child.stdout.trim().split('\n').pop());
  } catch {
    return { failed: `status ${child.status} ${child.signal ?? ''} ${child.stderr.trim().slice(-200)}` };
  }
}

async function main() {
  const builds = [['this', addonDir], ...otherAddonDirs.map((dir, i) => [`also${i + 1}`, dir])];
  const rows = [
    ['isActive', 0], ['isActive', 4], ['isActive', 8], ['isActive', 16], ['frontmostPid', 8]];
  console.log(`${seconds} s per row, ${rounds} rounds, medians; ` +
    builds.map(([name, dir]) => `${name} = ${dir}`).join(', '));
  console.log('build  calls         workers  firings (of expected)  latest late  hops/s per worker (slowest)');
  const results = new Map();
  for (let round = 0; round < rounds; ++round) {
    for (const [fn, workers] of rows) {
      for (const [name, dir] of builds) {
        const key = `${name} ${fn} ${workers}`;
        if (!results.has(key)) results.set(key, []);
        results.get(key).push(runRow(dir, fn, workers));
      }
    }
  }
  for (const [fn, workers] of rows) {
    for (const [name] of builds) {
      const all = results.get(`${name} ${fn} ${workers}`);
      const ok = all.filter((r) => !r.failed);
      const head = `${name.padEnd(6)} ${fn.padEnd(13)} ${String(workers).padStart(7)}`;
      if (!ok.length) {
        console.log(`${head}  failed: ${all[0].failed}`);
        continue;
      }
      const firings = median(ok.map((r) => r.firings));
      const expected = ok[0].expected;
      const late = median(ok.map((r) => r.latestMs));
      const rate = workers ? median(ok.map((r) => r.perWorker)) : null;
      const slowest = workers ? median(ok.map((r) => r.slowest)) : null;
      console.log(`${head}  ${String(firings).padStart(7)} of ${String(expected).padEnd(5)} ` +
        `(${(100 * firings / expected).toFixed(0).padStart(3)}%)  ${late.toFixed(1).padStart(8)} ms  ` +
        (rate === null ? '-' : `${rate.toFixed(0).padStart(9)} (${slowest.toFixed(0)})`) +
        (ok.length < all.length ? `  ${all.length - ok.length} rounds failed` : ''));
    }
  }
}

if (process.argv[2] === '--host') await host(process.argv.slice(3));
else await main();
