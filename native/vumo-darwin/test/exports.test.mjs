// The JavaScript contract of vumo-darwin: exports and their order, enums, argument errors and
// notification Promises.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';
import {
  assertSurvivesWorkerTermination, resultWithoutThreads,
} from '../../testing/host_survival.mjs';

const darwin = loadAddon('vumo-darwin');
const kit = loadTestkit();

beforeEach(() => kit.resetDesktop());

// Promise settlement needs the loop alive, as the host's own loop always is.
async function settled(promise) {
  const keepAlive = setInterval(() => {}, 1000);
  try {
    return await promise;
  } finally {
    clearInterval(keepAlive);
  }
}

test('namespaces and enums are registered in order', () => {
  assert.deepEqual(Object.keys(darwin), [
    'statusBar', 'folderIcon', 'AuthorizationStatus', 'notification',
    'AuthorizationRequestResult', 'appActivation', 'settingsWindow', 'SettingsWindowState',
    'mouse', 'AnimationBehavior', 'panel', 'HoverCursorKind', 'cursor', 'window', 'appIcon',
    'fileType',
  ]);
  const functions = {
    statusBar: ['styleElectronItem'],
    folderIcon: ['setIconForFile'],
    notification: ['requestAuthorization', 'getAuthorizationStatus'],
    appActivation: ['activate', 'isActive', 'frontmostPid'],
    settingsWindow: ['snapshot'],
    mouse: ['isLeftButtonDown'],
    panel: ['setAnimationBehavior', 'setHidesOnDeactivate'],
    cursor: ['applyToUnfocusedWindow'],
    window: ['setFrameAnimated'],
    appIcon: ['dataUrl'],
    fileType: ['conformsTo'],
  };
  for (const [space, names] of Object.entries(functions)) {
    assert.deepEqual(Object.keys(darwin[space]), names, space);
    for (const name of names) assert.equal(darwin[space][name].name, name);
  }
});

test('enums hold read-only hidden string members', () => {
  const enums = {
    AuthorizationStatus: { NotDetermined: 'notDetermined', Denied: 'denied', Authorized: 'authorized', Provisional: 'provisional', Unknown: 'unknown' },
    AuthorizationRequestResult: { Granted: 'granted', Denied: 'denied' },
    SettingsWindowState: { NotRunning: 'notRunning', Inactive: 'inactive', Active: 'active' },
    AnimationBehavior: { Default: 'default', None: 'none', DocumentWindow: 'documentWindow', UtilityWindow: 'utilityWindow', AlertPanel: 'alertPanel' },
    HoverCursorKind: { Default: 'default', Pointer: 'pointer', Text: 'text', Grab: 'grab', Grabbing: 'grabbing', Custom: 'custom' },
  };
  for (const [name, members] of Object.entries(enums)) {
    const object = darwin[name];
    assert.deepEqual(Reflect.ownKeys(object), Object.keys(members), name);
    assert.deepEqual(Object.keys(object), []);
    for (const [key, value] of Object.entries(members)) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(object, key),
        { value, writable: false, enumerable: false, configurable: false });
    }
  }
});

test('arguments are converted in order and the first failure throws', () => {
  const buf = Buffer.alloc(8);
  const image = { png: Buffer.alloc(1), width: 1, height: 1, hotspotX: 0, hotspotY: 0 };
  const cases = [
    [() => darwin.statusBar.styleElectronItem(), 'StringExpected'],
    [() => darwin.statusBar.styleElectronItem(1, 'x'), 'StringExpected'],
    [() => darwin.statusBar.styleElectronItem('x', '14'), 'NumberExpected'],
    [() => darwin.folderIcon.setIconForFile(1, 'x'), 'StringExpected'],
    [() => darwin.folderIcon.setIconForFile('/x', 'x'), 'InvalidArg'],
    [() => darwin.appActivation.activate('1'), 'NumberExpected'],
    [() => darwin.panel.setAnimationBehavior('x', 'none'), 'InvalidArg'],
    [() => darwin.panel.setAnimationBehavior(buf, 'None'), 'InvalidArg',
      'value `None` does not match any variant of enum `AnimationBehavior`'],
    [() => darwin.panel.setAnimationBehavior(buf, 3), 'StringExpected',
      /^Failed to convert napi value into enum `AnimationBehavior`\. ./],
    [() => darwin.panel.setAnimationBehavior(Buffer.alloc(7), 'none'), 'GenericFailure', 'bad handle'],
    [() => darwin.panel.setHidesOnDeactivate(buf, 'yes'), 'BooleanExpected'],
    [() => darwin.panel.setHidesOnDeactivate(buf, true), 'GenericFailure', 'bad handle'],
    [() => darwin.window.setFrameAnimated(buf, 1, 2, 3, 4), 'NumberExpected'],
    [() => darwin.window.setFrameAnimated(buf, 1, 2, 3, 4, 5), 'GenericFailure', 'bad handle'],
    [() => darwin.cursor.applyToUnfocusedWindow(buf, 'Pointer'), 'InvalidArg',
      'value `Pointer` does not match any variant of enum `HoverCursorKind`'],
    [() => darwin.cursor.applyToUnfocusedWindow(buf, null), 'StringExpected',
      /^Failed to convert napi value into enum `HoverCursorKind`\. ./],
    [() => darwin.cursor.applyToUnfocusedWindow(buf, 'pointer', { ...image, hotspotY: undefined }),
      'InvalidArg', 'Missing field `hotspotY`'],
    [() => darwin.cursor.applyToUnfocusedWindow(buf, 'pointer', { ...image, png: 'x' }),
      'InvalidArg', / on HoverCursorImage\.png$/],
    [() => darwin.cursor.applyToUnfocusedWindow(buf, 'pointer', { ...image, width: '1' }),
      'NumberExpected', / on HoverCursorImage\.width$/],
    [() => darwin.cursor.applyToUnfocusedWindow(buf, 'pointer', null), 'GenericFailure', 'bad handle'],
    [() => darwin.cursor.applyToUnfocusedWindow(buf, 'custom', image), 'GenericFailure', 'bad handle'],
    [() => darwin.appIcon.dataUrl(5), 'StringExpected'],
    [() => darwin.fileType.conformsTo('relative', 5), 'StringExpected'],
  ];
  for (const [call, code, message] of cases) {
    assert.throws(call, (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.code, code, String(call));
      if (typeof message === 'string') assert.equal(error.message, message);
      else if (message) assert.match(error.message, message);
      return true;
    }, String(call));
  }
});

test('fileType rejects paths that are not absolute or hold NUL bytes', () => {
  for (const path of ['', 'relative/x.txt', '/tmp/a\0b']) {
    assert.throws(() => darwin.fileType.conformsTo(path, 'public.data'), {
      code: 'InvalidArg',
      message: 'fileType.conformsTo requires an absolute path without NUL bytes',
    });
  }
  assert.throws(() => darwin.fileType.conformsTo('/nonexistent-vumo/x.txt', 'public.data'), {
    code: 'GenericFailure',
    message: 'fileType.conformsTo cannot access item: The file \u201cx.txt\u201d couldn\u2019t be opened because there is no such file.',
  });
  // A name of megabytes, its characters of one to four bytes falling across every boundary where
  // a long message is cut into pieces, comes back whole.
  const name = 'a\u00e9\u4e2d\u{1f600}'.repeat(300_000);
  assert.throws(() => darwin.fileType.conformsTo('/' + name, 'public.data'), {
    code: 'GenericFailure',
    message: `fileType.conformsTo cannot access item: The file \u201c${name}\u201d couldn\u2019t be opened.`,
  });
  // Nothing a script put in place of the engine's own string methods takes part in the message.
  const concat = String.prototype.concat;
  const thrown = [];
  let calls = 0;
  for (const replacement of [() => 'replaced', () => { throw new Error('replaced'); }]) {
    String.prototype.concat = function () { calls += 1; return replacement(); };
    try {
      darwin.fileType.conformsTo('/' + name, 'public.data');
    } catch (error) {
      thrown.push(error);
    } finally {
      String.prototype.concat = concat;
    }
  }
  assert.equal(calls, 0);
  for (const error of thrown) {
    assert.equal(error.message,
      `fileType.conformsTo cannot access item: The file \u201c${name}\u201d couldn\u2019t be opened.`);
  }
  assert.equal(thrown.length, 2);
});

test('results with nothing to report', () => {
  assert.equal(darwin.appActivation.frontmostPid('ignored'), null);
  assert.equal(darwin.appActivation.isActive(), false);
  assert.equal(darwin.appActivation.activate(2147483647), false);
  assert.equal(darwin.mouse.isLeftButtonDown(), false);
  assert.deepEqual(darwin.settingsWindow.snapshot(), { state: 'notRunning' });
  assert.equal(darwin.statusBar.styleElectronItem('Vumo', 14), false);
});

test('notification Promises settle after the call returns, without a bundle identifier', async () => {
  const order = [];
  const request = darwin.notification.requestAuthorization();
  const status = darwin.notification.getAuthorizationStatus('ignored');
  request.then((v) => order.push(v));
  status.then((v) => order.push(v));
  await null;
  assert.deepEqual(order, []);
  assert.equal(await settled(request), 'denied');
  assert.equal(await settled(status), 'unknown');
});

test('notification Promises follow the center', async () => {
  kit.setMainBundleIdentifier('com.vumo.app');
  assert.equal(await settled(darwin.notification.getAuthorizationStatus()), 'notDetermined');
  kit.setNotificationCompletionCalls(2);
  assert.equal(await settled(darwin.notification.requestAuthorization()), 'granted');
  assert.equal(kit.lastNotificationRequestOptions(), 7);
  assert.equal(await settled(darwin.notification.getAuthorizationStatus()), 'authorized');
  kit.setNotificationCompletionCalls(1);
  kit.setNotificationRequestAnswer(false, false);
  assert.equal(await settled(darwin.notification.requestAuthorization()), 'denied');
  kit.setNotificationRequestAnswer(true, true);
  assert.equal(await settled(darwin.notification.requestAuthorization()), 'denied');
  for (const [status, value] of [[3, 'provisional'], [4, 'unknown'], [17, 'unknown']]) {
    kit.setNotificationAuthorizationStatus(status);
    assert.equal(await settled(darwin.notification.getAuthorizationStatus()), value);
  }
});

test('overlapping notification calls settle independently', async () => {
  kit.setMainBundleIdentifier('com.vumo.app');
  kit.setNotificationAuthorizationStatus(3);
  kit.holdNotificationCompletions(true);
  const first = darwin.notification.getAuthorizationStatus();
  const second = darwin.notification.requestAuthorization();
  assert.equal(kit.releaseNotificationCompletions(), 2);
  assert.deepEqual(await settled(Promise.all([first, second])), ['provisional', 'granted']);
});

test('a pending notification Promise does not keep the process alive', () => {
  const script = `
    const path = require('node:path');
    const kit = require(path.join(process.env.VUMO_TESTKIT_DIR, 'vumo-platform-testkit.node'));
    const darwin = require(path.join(process.env.VUMO_ADDON_DIR, 'vumo-darwin.node'));
    kit.setMainBundleIdentifier('com.vumo.app');
    kit.setNotificationCompletionCalls(0);
    darwin.notification.requestAuthorization().then(() => process.exit(3));
    darwin.notification.getAuthorizationStatus().then(() => process.exit(3));
  `;
  const child = spawnSync(process.execPath, ['-e', script], { env: process.env, timeout: 30000 });
  assert.equal(child.status, 0, child.stderr.toString());
});

test('a worker terminated with notification Promises in flight leaves the process running', () => {
  assertSurvivesWorkerTermination(`
    const kit = testAddon('vumo-platform-testkit');
    const { notification } = addon('vumo-darwin');
    kit.setMainBundleIdentifier('com.vumo.app');
    for (let i = 0; i < 2; i++) {
      notification.requestAuthorization();
      notification.getAuthorizationStatus();
    }
  `);
});

test('with no thread for the center, every call still returns a Promise that settles', () => {
  const settledWith = resultWithoutThreads(`
    const kit = testAddon('vumo-platform-testkit');
    const { notification } = addon('vumo-darwin');
    kit.setMainBundleIdentifier('com.vumo.app');
    const calls = [];
    for (let i = 0; i < 200; i++) {
      calls.push(notification.requestAuthorization(), notification.getAuthorizationStatus());
    }
    const counts = {};
    for (const value of await Promise.all(calls)) counts[value] = (counts[value] ?? 0) + 1;
    return counts;
  `);
  // The center could not be asked: a failed request reads "denied", an unread status "unknown".
  assert.deepEqual(settledWith, { denied: 200, unknown: 200 });
});
