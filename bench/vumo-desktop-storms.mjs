// Storms of calls on the async exports that complete through the simulated frameworks, each in
// a host process of its own, as an ordinary account (when run as root) under three sets of
// limits: none; no thread to spare (the account's thread limit lowered, once the host has
// started, to what the account already runs); and an address space of 4 GiB (`ulimit -v
// 4194304`). For each storm and limit it prints how every Promise settled (its value, or its
// rejection's text), the wall time, the resident memory right after the storm and after the
// host has been idle, and how the host ended. Never fails.
//
//   node bench/vumo-desktop-storms.mjs [calls=20000] [idleSeconds=60] [storms] [limits]
//   node bench/vumo-desktop-storms.mjs --capture-runs 50 [calls=20000] [idleSeconds=0]
//
// `storms` is a comma-separated list of notifications,capture,selection; `limits` of
// normal,threads,memory. HOST_POOL sets the size of the host's worker pool (default 64). The
// second form runs the capture storm (three rounds of `calls` captures) that many times under
// no limit and counts the hosts that did not exit 0.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(root, 'build/dist/addons');
const testkitDir = process.env.VUMO_TESTKIT_DIR ?? path.join(root, 'build/testkit');
const asRoot = process.getuid() === 0;
const account = asRoot ? 65534 : process.getuid();

const args = process.argv.slice(2);
const captureRuns = args[0] === '--capture-runs' ? Number(args[1]) : 0;
const rest = captureRuns ? args.slice(2) : args;
const calls = Number(rest[0] ?? 20000);
const idleSeconds = Number(rest[1] ?? (captureRuns ? 0 : 60));
const storms = (rest[2] ?? 'notifications,capture,selection').split(',');
const limits = (rest[3] ?? 'normal,threads,memory').split(',');
// The host's own worker pool, 64 threads unless HOST_POOL says otherwise.
const hostPool = process.env.HOST_POOL ?? '64';

// The host: loads the addons, makes one call of its own so that its worker pool stands (the
// platform's pool has not started a thread yet), says "ready", waits for "go", runs the storm,
// and reports.
const host = (storm) => `
  const path = require('node:path');
  const kit = require(path.join(process.env.VUMO_TESTKIT_DIR, 'vumo-platform-testkit.node'));
  const addon = (name) => require(path.join(process.env.VUMO_ADDON_DIR, name + '.node'));
  const calls = ${calls};
  const tally = new Map();
  const note = (what) => tally.set(what, (tally.get(what) ?? 0) + 1);
  const text = (error) => (error && error.message) || String(error);
  const rss = () => Math.round(process.memoryUsage().rss / 1048576);
  const keepAlive = setInterval(() => {}, 1000);
  const storms = {
    async notifications() {
      const { notification } = addon('vumo-darwin');
      kit.setMainBundleIdentifier('com.vumo.app');
      const one = () => Promise.all([
        notification.requestAuthorization().then(note, (e) => note('rejected: ' + text(e))),
        notification.getAuthorizationStatus().then(note, (e) => note('rejected: ' + text(e))),
      ]);
      return {
        run: async () => {
          const all = [];
          for (let i = 0; i < calls / 2; i++) {
            try { all.push(one()); } catch (e) { note('threw: ' + text(e)); }
          }
          await Promise.all(all);
        },
      };
    },
    async capture() {
      process.env.VUMO_SCREEN_CAPTURE_BACKEND = 'sck';
      kit.setScreenCaptureAccess(true);
      const { captureRect } = addon('vumo-screen-capture');
      const rect = { displayId: 1, x: 0, y: 0, width: 4, height: 2, displayWidth: 2880,
        displayHeight: 1800, scaleFactor: 2, originX: 0, originY: 0 };
      const expected = Array.from({ length: 8 }, (_, i) => kit.displayPatternPixel(1, i % 4, i >> 2));
      const one = () => captureRect(rect).then((r) => {
        const ok = r.width === 4 && r.height === 2 && expected.every((p, i) => r.data.readUInt32LE(i * 4) === p);
        note(ok ? 'resolved, every pixel right' : 'resolved, wrong pixels');
      }, (e) => note('rejected: ' + text(e)));
      return {
        run: async () => {
          for (let round = 0; round < 3; round++) {
            const all = [];
            for (let i = 0; i < calls; i++) {
              try { all.push(one()); } catch (e) { note('threw: ' + text(e)); }
            }
            await Promise.all(all);
          }
        },
      };
    },
    async selection() {
      const selection = addon('vumo-file-manager-selection');
      kit.setAccessibilityTrusted(true);
      kit.writePasteboard([{ 'public.utf8-plain-text': 'mine' }]);
      kit.installFinder({ pid: 4242, document: 'file:///Users/me/', urls: ['file:///Users/me/a.txt'], delayMs: 2 });
      const fg = selection.foregroundFileManager();
      let pressed = 0;
      const one = () => selection.captureSelection(fg, 10, () => { pressed += 1; })
        .then((r) => note('resolved ' + r.diag.split(' ')[0] + (r.paths.length ? ' with paths' : '')),
              (e) => note('rejected: ' + text(e)));
      return {
        run: async () => {
          pressed = 0;
          const all = [];
          for (let i = 0; i < calls; i++) {
            try { all.push(one()); } catch (e) { note('threw: ' + text(e)); }
          }
          await Promise.all(all);
          await new Promise((resolve) => setTimeout(resolve, 100));
          note('onPressed calls: ' + pressed);
          note('pasteboard after: ' + JSON.stringify(kit.pasteboardItems()));
        },
      };
    },
  };
  (async () => {
    const storm = await storms[${JSON.stringify(storm)}]();
    await require('node:fs/promises').stat('/');
    console.log('ready');
    await new Promise((resolve) => process.stdin.once('data', resolve));
    process.stdin.pause();
    const start = performance.now();
    await storm.run();
    const seconds = (performance.now() - start) / 1000;
    const after = rss();
    await new Promise((resolve) => setTimeout(resolve, ${idleSeconds} * 1000));
    globalThis.gc?.();
    await new Promise((resolve) => setTimeout(resolve, 100));
    clearInterval(keepAlive);
    console.log(JSON.stringify({ seconds, after, idle: rss(), tally: [...tally] }));
  })();
`;

// Threads the account runs now, in every process.
function accountThreads() {
  let count = 0;
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      if (Number(/^Uid:\s+(\d+)/m.exec(status)?.[1]) !== account) continue;
      count += Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return count;
}

function runHost(storm, limit) {
  return new Promise((resolve) => {
    const command = [];
    if (asRoot) command.push('/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups');
    command.push(process.execPath, '--expose-gc', '-e', host(storm));
    const shell = limit === 'memory' ? 'ulimit -v 4194304 && exec "$@"' : 'exec "$@"';
    const child = spawn('/bin/bash', ['-c', shell, 'storm', ...command], {
      env: { ...process.env, VUMO_ADDON_DIR: addonDir, VUMO_TESTKIT_DIR: testkitDir, UV_THREADPOOL_SIZE: hostPool },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const started = performance.now();
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('ready') && !child.go) {
        child.go = true;
        if (limit === 'threads') {
          const threads = accountThreads();
          // As the account itself: lowering another account's limit needs a privilege the
          // machine may not grant even to root.
          const prlimit = ['/usr/bin/prlimit', `--pid=${child.pid}`, `--nproc=${threads}:${threads}`];
          if (asRoot) prlimit.unshift('/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups');
          spawn(prlimit[0], prlimit.slice(1), { stdio: 'inherit' })
            .on('exit', () => child.stdin.write('go\n'));
        } else {
          child.stdin.write('go\n');
        }
      }
    });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('exit', (code, signal) => {
      const line = out.split('\n').find((l) => l.startsWith('{'));
      resolve({ code, signal, report: line ? JSON.parse(line) : null, err, wall: (performance.now() - started) / 1000 });
    });
  });
}

if (captureRuns) {
  let failed = 0;
  for (let i = 0; i < captureRuns; i++) {
    const { code, signal, err } = await runHost('capture', 'normal');
    if (code !== 0) {
      failed += 1;
      console.log(`run ${i + 1}: exit ${code} signal ${signal} ${err.trim().split('\n').slice(-2).join(' | ')}`);
    }
  }
  console.log(`${captureRuns} capture storms of 3 x ${calls}: ${failed} did not exit 0`);
} else {
  console.log(`${calls} calls a storm (the capture storm: three rounds), ${idleSeconds} s idle, account ${account}, host pool ${hostPool}`);
  for (const storm of storms) {
    for (const limit of limits) {
      const { code, signal, report, err } = await runHost(storm, limit);
      const end = signal ? `signal ${signal}` : `exit ${code}`;
      if (!report) {
        console.log(`${storm} / ${limit}: ${end}, no report: ${err.trim().split('\n').slice(-3).join(' | ')}`);
        continue;
      }
      console.log(`${storm} / ${limit}: ${report.seconds.toFixed(1)} s, ${report.after} MiB after, ` +
        `${report.idle} MiB after ${idleSeconds} s idle, ${end}`);
      for (const [what, count] of report.tally) console.log(`    ${String(count).padStart(6)}  ${what}`);
    }
  }
}
