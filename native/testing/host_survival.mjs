// Runs an addon as the host would, in a child node process, so that an abort or a hang shows as
// the child's end rather than taking the test runner with it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

// Names every module source below may use: addon(name) and testAddon(name) load a built addon,
// handle(view) makes a NativeWindowHandle.
const prelude = `
  const { createRequire } = await import('node:module');
  const path = await import('node:path');
  const require = createRequire(process.cwd() + '/');
  const addon = (name) => require(path.join(process.env.VUMO_ADDON_DIR, name + '.node'));
  const testAddon = (name) => require(path.join(process.env.VUMO_TESTKIT_DIR, name + '.node'));
  const handle = (view) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(view), 0); return b; };
`;

// Runs `source` (an ES module body) in a child; it must end by itself within `limitMs`.
export function runChild(source, limitMs) {
  const child = spawnSync(process.execPath, ['--input-type=module', '-e', prelude + source], {
    encoding: 'utf8',
    timeout: limitMs,
    killSignal: 'SIGKILL',
  });
  const report = `status ${child.status}, signal ${child.signal}\n${child.stdout}\n${child.stderr}`;
  return { child, report };
}

// Runs `source` (a module body that ends by returning a value) in a child whose platform pool
// can start no thread at all, as in a host that has none to spare; returns the value, which
// must survive JSON.
export function resultWithoutThreads(source, limitMs = 60_000) {
  const { child, report } = runChild(`
    testAddon('vumo-platform-testkit').failThreadStarts();
    // Unreferenced thread-safe functions do not hold the loop, as the host's own loop is held.
    const keepAlive = setInterval(() => {}, 1000);
    const result = await (async () => { ${source} })();
    clearInterval(keepAlive);
    console.log(JSON.stringify({ result }));
  `, limitMs);
  assert.equal(child.status, 0, report);
  return JSON.parse(child.stdout.trim().split('\n').pop()).result;
}

// The source of a worker that runs `calls` and then reports 'started' to its parent.
function startingWorker(calls) {
  return `(async () => {
    ${prelude}
    const { parentPort } = require('node:worker_threads');
    process.on('unhandledRejection', () => {});
    ${calls}
    parentPort.postMessage('started');
  })();`;
}

// A worker runs `calls` (script text with the names above), which start async calls without
// awaiting them, and is terminated as soon as it reports that they started; `runs` times over.
// The process must stay alive through every termination and exit 0.
export function assertSurvivesWorkerTermination(calls, { runs = 20, setup = '' } = {}) {
  const workerSource = startingWorker(calls);
  const { child, report } = runChild(`
    const { Worker } = await import('node:worker_threads');
    ${setup}
    for (let i = 0; i < ${runs}; i++) {
      const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true });
      await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      await worker.terminate();
    }
    console.log('survived');
  `, 120_000);
  assert.equal(child.status, 0, report);
  assert.match(child.stdout, /survived/, report);
}

// `source` leaves synchronous hops to the main queue pending and then calls exitWithHopsPending(),
// which exits the process. The process must end within `limitMs` of that call; the measured time
// is returned (and printed by the caller), never asserted tightly.
export function exitTimeWithHopsPending(source, { limitMs = 10_000 } = {}) {
  const { child, report } = runChild(`
    const exitWithHopsPending = () => {
      console.log('exit at ' + Date.now());
      process.exit(0);
    };
    ${source}
  `, 60_000);
  const ended = Date.now();
  assert.equal(child.signal, null, report);
  const asked = /exit at (\d+)/.exec(child.stdout);
  assert.ok(asked, report);
  const elapsed = ended - Number(asked[1]);
  assert.ok(elapsed < limitMs, `exit took ${elapsed} ms\n${report}`);
  assert.equal(child.status, 0, report);
  return elapsed;
}

// `calls` (script text with the names above) starts async work without awaiting it. It runs
// twice: in a worker that is terminated `settleMs` later, and in a child's main thread that
// exits `settleMs` later. Each end must come within `limitMs` of being asked for; the measured
// times are returned (for the caller to print), never asserted tightly.
export function endTimesWithWorkInFlight(calls, { limitMs = 10_000, settleMs = 500 } = {}) {
  const settle = `await new Promise((resolve) => setTimeout(resolve, ${settleMs}));`;
  const workerSource = startingWorker(calls);
  const terminated = runChild(`
    const { Worker } = await import('node:worker_threads');
    const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true });
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    ${settle}
    const asked = performance.now();
    await worker.terminate();
    console.log('terminated in ' + Math.round(performance.now() - asked));
  `, 300_000);
  assert.equal(terminated.child.status, 0, terminated.report);
  const termination = Number(/terminated in (\d+)/.exec(terminated.child.stdout)?.[1]);
  assert.ok(termination < limitMs, `termination took ${termination} ms\n${terminated.report}`);

  const exited = runChild(`
    process.on('unhandledRejection', () => {});
    ${calls}
    ${settle}
    console.log('exit at ' + Date.now());
    process.exit(0);
  `, 300_000);
  const ended = Date.now();
  assert.equal(exited.child.status, 0, exited.report);
  const asked = /exit at (\d+)/.exec(exited.child.stdout);
  assert.ok(asked, exited.report);
  const exit = ended - Number(asked[1]);
  assert.ok(exit < limitMs, `exit took ${exit} ms\n${exited.report}`);
  return { termination, exit };
}
