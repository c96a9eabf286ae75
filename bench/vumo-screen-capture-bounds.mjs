// How long a `captureRect` takes to settle, and the memory it costs, when the display bounds and
// rectangle it is given are far larger than the simulated display (1440 x 900 points at scale 2):
//   node bench/vumo-screen-capture-bounds.mjs
// Each request runs in a child process of its own, so that one that ends the host shows as such;
// the line gives the outcome, the time to settle and the child's peak resident memory.
// VUMO_ADDON_DIR and VUMO_TESTKIT_DIR override where the built addons are looked for.
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const testkitDir = process.env.VUMO_TESTKIT_DIR ?? path.join(here, '..', 'build', 'testkit');

const M = 2 ** 32 - 1;
const requests = [];
for (const display of [2880, 20_000, 200_000, M]) {
  for (const side of [10_000, 100_000, M]) {
    for (const scaleFactor of [1, 2]) {
      requests.push({
        displayId: 1, x: 0, y: 0, width: side, height: side, displayWidth: display,
        displayHeight: display, scaleFactor, originX: 0, originY: 0,
      });
    }
  }
}
requests.push(Object.fromEntries(Object.keys(requests[0]).map((k) => [k, k === 'displayId' ? 1 : M])));

const child = `
  import { createRequire } from 'node:module';
  const require = createRequire(import.meta.url);
  const kit = require(${JSON.stringify(path.join(testkitDir, 'vumo-platform-testkit.node'))});
  const { captureRect } = require(${JSON.stringify(path.join(addonDir, 'vumo-screen-capture.node'))});
  kit.setScreenCaptureAccess(true);
  const started = performance.now();
  const outcome = await captureRect(JSON.parse(process.argv[1])).then(
    (r) => 'resolved ' + r.width + 'x' + r.height, (e) => 'rejected: ' + e.message);
  const ms = performance.now() - started;
  console.log(ms.toFixed(0).padStart(6) + ' ms ' +
    (process.resourceUsage().maxRSS / 1024).toFixed(0).padStart(5) + ' MiB  ' + outcome);
`;

let slowest = 0;
for (const backend of ['sck', 'cgwindowlist']) {
  for (const request of requests) {
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', child, JSON.stringify(request)], {
      env: { ...process.env, VUMO_SCREEN_CAPTURE_BACKEND: backend }, encoding: 'utf8', timeout: 120_000,
    });
    const what = `${backend.padEnd(12)} display ${String(request.displayWidth).padStart(10)} ` +
      `rect ${String(request.width).padStart(10)} scale ${request.scaleFactor}`;
    const line = run.stdout.trimEnd() ||
      `ended: status ${run.status}, signal ${run.signal} ${run.stderr.trim().split('\n').pop()}`;
    slowest = Math.max(slowest, Number(/^\s*(\d+) ms/.exec(line)?.[1] ?? Infinity));
    console.log(`${what}  ${line}`);
  }
}
console.log(`slowest settle: ${slowest} ms`);
