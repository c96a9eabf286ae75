// vumo-darwin from a worker thread: refusals, synchronous hops to the JavaScript thread of the
// main environment, and notification Promises of an environment that goes away.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';
import { exitTimeWithHopsPending } from '../../testing/host_survival.mjs';

// Loaded here first so that the main environment serves the main queue.
const darwin = loadAddon('vumo-darwin');
const kit = loadTestkit();

beforeEach(() => kit.resetDesktop());

function handle(view) {
  const buffer = Buffer.alloc(8);
  buffer.writeBigUInt64LE(BigInt(view), 0);
  return buffer;
}

// Runs `body` (the text of an async function of darwin, kit and handle) in a worker and
// returns what it returns; a throw comes back as { error: { message, code } }.
function inWorker(body) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const darwin = require(workerData.addon);
    const kit = require(workerData.kit);
    const handle = (view) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(view), 0); return b; };
    (async () => { ${body} })().then(
      (value) => parentPort.postMessage({ value }),
      (error) => parentPort.postMessage({ error: { message: error.message, code: error.code } }));
  `;
  const worker = new Worker(source, {
    eval: true,
    workerData: {
      addon: path.join(process.env.VUMO_ADDON_DIR, 'vumo-darwin.node'),
      kit: path.join(process.env.VUMO_TESTKIT_DIR, 'vumo-platform-testkit.node'),
    },
  });
  return new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  }).finally(() => worker.terminate());
}

test('the status item and the cursor refuse another thread', async () => {
  kit.addWindow({ number: 1, width: 200, height: 22 });
  kit.addView(0x100, 'StatusItemView', 'Vumo');
  kit.setContentView(1, 0x100);
  kit.setInstanceVariable(0x100, 'statusItem_', '@"NSStatusItem"', 0x300);
  kit.addStatusItem(0x300, 0x400);
  kit.addButton(0x400, 'x', 13);
  assert.deepEqual(await inWorker(`return darwin.statusBar.styleElectronItem('Vumo', 14);`), { value: false });
  assert.equal(kit.buttonState(0x400).accessibilityLabel, undefined);
  assert.deepEqual(await inWorker(`return darwin.cursor.applyToUnfocusedWindow(Buffer.alloc(2), 'pointer');`),
    { error: { message: 'cursor requires the main thread', code: 'GenericFailure' } });
  assert.deepEqual(await inWorker(`return darwin.cursor.applyToUnfocusedWindow(Buffer.alloc(2), 'Pointer');`),
    { error: { message: 'value `Pointer` does not match any variant of enum `HoverCursorKind`', code: 'InvalidArg' } });
  assert.equal(darwin.statusBar.styleElectronItem('Vumo', 14), true);
});

test('activation and window work hop to the main thread', async () => {
  kit.addRunningApplication({ pid: 4321 });
  kit.addRunningApplication({ pid: process.pid });
  kit.setFrontmostApplication(process.pid);
  kit.addWindow({ number: 10, width: 300, height: 200 });
  kit.setWindowStyleMask(10, 0x80);
  kit.attachView(0x7000, 10);
  kit.addWindow({ number: 11, width: 300, height: 200 });
  kit.attachView(0x7100, 11);

  assert.deepEqual(await inWorker(`return darwin.appActivation.isActive();`), { value: true });
  assert.deepEqual(await inWorker(`return [darwin.appActivation.activate(4321), darwin.appActivation.activate(99999)];`),
    { value: [true, false] });
  assert.deepEqual(kit.activationLog().map((e) => [e.action, e.pid, e.onMainThread]),
    [['yield', 4321, true], ['activate', 4321, true]]);

  assert.deepEqual(await inWorker(`
    darwin.panel.setAnimationBehavior(handle(0x7000), 'utilityWindow');
    darwin.panel.setHidesOnDeactivate(handle(0x7000), true);
    darwin.window.setFrameAnimated(handle(0x7000), 0, 0, 100, 100, 0.1);
    return 'done';`), { value: 'done' });
  const behavior = kit.windowBehavior(10);
  assert.equal(behavior.animationBehavior, 4);
  assert.equal(behavior.hidesOnDeactivate, true);
  assert.equal(behavior.changedOnMainThread, true);
  assert.equal(behavior.animations[0].y, 800);

  assert.deepEqual(await inWorker(`darwin.panel.setHidesOnDeactivate(handle(0x7100), true);`),
    { error: { message: 'no NonactivatingPanel style', code: 'GenericFailure' } });
  assert.deepEqual(await inWorker(`darwin.panel.setHidesOnDeactivate(handle(0), true);`),
    { error: { message: 'bad handle', code: 'GenericFailure' } });
});

test('calling-thread exports and notifications work in a worker', async () => {
  kit.setMainBundleIdentifier('com.vumo.app');
  kit.setNotificationAuthorizationStatus(2);
  assert.deepEqual(await inWorker(`
    const keepAlive = setInterval(() => {}, 1000);
    try {
      return [await darwin.notification.getAuthorizationStatus(), darwin.fileType.conformsTo('/', 'public.folder'),
        darwin.appActivation.frontmostPid()];
    } finally { clearInterval(keepAlive); }`), { value: ['authorized', true, null] });
});

test('a worker that goes away drops its pending notification', async () => {
  kit.setMainBundleIdentifier('com.vumo.app');
  kit.holdNotificationCompletions(true);
  assert.deepEqual(await inWorker(`
    darwin.notification.requestAuthorization();
    darwin.notification.getAuthorizationStatus();
    return 'pending';`), { value: 'pending' });
  // The worker has been terminated; its completions arrive afterwards and find nothing.
  assert.equal(kit.releaseNotificationCompletions(), 2);
  kit.holdNotificationCompletions(false);
  const keepAlive = setInterval(() => {}, 1000);
  try {
    assert.equal(await darwin.notification.getAuthorizationStatus(), 'authorized');
  } finally {
    clearInterval(keepAlive);
  }
});

test('exiting while a worker waits on its hop to the main thread ends the process promptly', (t) => {
  // The worker hops without pause; the main thread stops serving the queue and exits.
  const elapsed = exitTimeWithHopsPending(`
    const { Worker } = await import('node:worker_threads');
    addon('vumo-darwin');
    const worker = new Worker(\`
      const darwin = require(\${JSON.stringify(process.env.VUMO_ADDON_DIR + '/vumo-darwin.node')});
      require('node:worker_threads').parentPort.postMessage('hopping');
      for (;;) darwin.appActivation.isActive();
    \`, { eval: true, execArgv: [] });
    await new Promise((resolve) => worker.once('message', resolve));
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 300);
    exitWithHopsPending();
  `);
  t.diagnostic(`exit took ${elapsed} ms`);
});
