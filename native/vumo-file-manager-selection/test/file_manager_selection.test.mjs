import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';
import {
  assertSurvivesWorkerTermination, resultWithoutThreads,
} from '../../testing/host_survival.mjs';

const kit = loadTestkit();
const addon = loadAddon('vumo-file-manager-selection');
const { FileManagerForeground } = addon;
const PID = 321;
const TRANSIENT = 'org.nspasteboard.TransientType';

function finder(script = {}) {
  kit.resetDesktop();
  kit.setAccessibilityTrusted(true);
  return kit.installFinder({
    pid: PID,
    document: 'file:///Users/me/Projects/',
    urls: ['file:///Users/me/Projects/a.txt', 'file:///Users/me/Projects/b%20c.md'],
    ...script,
  });
}

// Runs a capture and waits for both the Promise and the one onPressed call.
async function capture(foreground, maxItems = 10) {
  const calls = [];
  let pressed;
  const pressedOnce = new Promise((resolve) => { pressed = resolve; });
  const result = await addon.captureSelection(foreground, maxItems, function (...args) {
    calls.push({ self: this, args });
    pressed();
  });
  await pressedOnce;
  await new Promise((resolve) => setTimeout(resolve, 20)); // room for a wrong second call
  assert.equal(calls.length, 1);
  assert.equal(calls[0].self, undefined);
  assert.deepEqual(calls[0].args, []);
  return result;
}

test('exports, in registration order', () => {
  assert.deepEqual(Object.keys(addon), ['captureSelection', 'foregroundFileManager', 'FileManagerForeground']);
  assert.equal(typeof FileManagerForeground, 'function');
});

test('foregroundFileManager answers only for the Finder in front', () => {
  kit.resetDesktop();
  assert.equal(addon.foregroundFileManager(), null);
  for (const bundleIdentifier of ['com.apple.Finder', 'com.apple.finder.helper', 'com.example.app']) {
    kit.addRunningApplication({ pid: 9, bundleIdentifier });
    kit.setFrontmostApplication(9);
    assert.equal(addon.foregroundFileManager(), null, bundleIdentifier);
  }
  finder();
  const fg = addon.foregroundFileManager();
  assert.ok(fg instanceof FileManagerForeground);
  assert.equal(fg.readDeadlineMs, 3000);
  assert.equal(fg.needsKeylessPresent, true);
  assert.equal('pid' in fg, false);
  assert.deepEqual(Object.keys(fg), []);
  const names = [];
  for (const name in fg) names.push(name);
  assert.deepEqual(names, ['needsKeylessPresent', 'readDeadlineMs']);
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(FileManagerForeground.prototype, name);
    assert.equal(typeof d.get, 'function');
    assert.equal(d.set, undefined);
    assert.deepEqual([d.enumerable, d.configurable], [true, true]);
  }
});

test('the class cannot be constructed or its getters borrowed by others', () => {
  assert.throws(() => new FileManagerForeground(), { message: 'Class contains no `constructor`, can not new it!' });
  const getter = Object.getOwnPropertyDescriptor(FileManagerForeground.prototype, 'readDeadlineMs').get;
  assert.throws(() => getter.call({}), {
    message: 'Failed to unwrap exclusive reference of `FileManagerForeground` type from napi value',
  });
});

test('captureSelection checks its arguments in order before anything runs', () => {
  finder();
  const fg = addon.foregroundFileManager();
  let called = 0;
  const onPressed = () => { called += 1; };
  const cases = [
    [[{}, 1, onPressed], { message: 'Failed to recover `FileManagerForeground` type from napi value', code: 'InvalidArg' }],
    [[{}, 'x', 'y'], { message: 'Failed to recover `FileManagerForeground` type from napi value', code: 'InvalidArg' }],
    [[fg, '1', onPressed], { code: 'NumberExpected' }],
    [[fg, 1, 'not a function'], { code: 'InvalidArg' }], // Node-API's status for a non-function
  ];
  for (const [args, expected] of cases) {
    assert.throws(() => addon.captureSelection(...args), expected);
  }
  assert.equal(called, 0);
  assert.equal(kit.pasteboardChangeCount(), 0);
});

test('selected paths and folder, then the previous contents back as transient', async () => {
  const { copyItem } = finder();
  kit.writePasteboard([{ 'public.utf8-plain-text': 'mine', 'public.html': '<i>mine</i>' }]);
  const fg = addon.foregroundFileManager();
  const promise = addon.captureSelection(fg, 10, () => {});
  assert.ok(promise instanceof Promise);
  await promise;
  const result = await capture(fg);
  assert.deepEqual(Object.keys(result), ['paths', 'folder', 'diag']);
  assert.deepEqual(result, {
    paths: ['/Users/me/Projects/a.txt', '/Users/me/Projects/b c.md'],
    folder: '/Users/me/Projects',
    diag: 'pressed win=1 doctype=string folder=/Users/me/Projects',
  });
  assert.equal(kit.axActionCount(copyItem, 'AXPress'), 2);
  assert.deepEqual(kit.pasteboardItems(), [
    { 'public.utf8-plain-text': 'mine', 'public.html': '<i>mine</i>', [TRANSIENT]: '' }]);
});

test('outcomes without a selection', async () => {
  const cases = [
    [{ copyEnabled: false }, { paths: [], folder: '/Users/me/Projects', diag: 'skip win=1 doctype=string folder=/Users/me/Projects' }],
    [{ window: false }, { paths: ['/Users/me/Projects/a.txt', '/Users/me/Projects/b c.md'], diag: 'pressed win=0' }],
    [{ document: { url: 'file:///Volumes/X/' } }, { paths: ['/Users/me/Projects/a.txt', '/Users/me/Projects/b c.md'], folder: '/Volumes/X', diag: 'pressed win=1 doctype=url folder=/Volumes/X' }],
    [{ document: null, copy: 'nothing' }, { paths: [], diag: 'pressed win=1 doctype=null' }],
    [{ copy: 'fail', window: false }, { paths: [], diag: 'skip win=0' }],
    [{ menus: [{ title: 'Apple', items: [] }, { title: 'Edit', items: [{ title: 'Copy', key: 'c', modifiers: 0, enabled: true, copies: true }] }] },
      { paths: [], folder: '/Users/me/Projects', diag: 'skip win=1 doctype=string folder=/Users/me/Projects' }],
    [{ menus: [{ title: 'Apple', items: [] }, { title: 'Edit', items: [{ title: 'Copy', key: 'C', modifiers: 0, enabled: true, copies: true }] }] },
      { paths: ['/Users/me/Projects/a.txt', '/Users/me/Projects/b c.md'], folder: '/Users/me/Projects', diag: 'pressed win=1 doctype=string folder=/Users/me/Projects' }],
  ];
  for (const [script, expected] of cases) {
    finder(script);
    kit.writePasteboard([{ 'public.utf8-plain-text': 'mine' }]);
    const result = await capture(addon.foregroundFileManager());
    assert.deepEqual(result, expected, JSON.stringify(script));
    if (!('folder' in expected)) assert.equal('folder' in result, false);
    if (expected.paths.length === 0) {
      assert.deepEqual(kit.pasteboardItems(), [{ 'public.utf8-plain-text': 'mine' }], JSON.stringify(script));
    }
  }
});

test('maxItems, a late copy, and another writer after the copy', async () => {
  finder({ urls: ['file:///1', 'https://example.com/2', 'file:///3', 'file:///4'] });
  assert.deepEqual((await capture(addon.foregroundFileManager(), 3)).paths, ['/1', '/3']);
  assert.deepEqual((await capture(addon.foregroundFileManager(), 0)).paths, []);
  assert.deepEqual(kit.pasteboardItems(), []); // empty before, empty after

  finder({ delayMs: 60 });
  assert.equal((await capture(addon.foregroundFileManager())).paths.length, 2);

  finder({ interferingText: ['theirs'] });
  kit.writePasteboard([{ 'public.utf8-plain-text': 'mine' }]);
  assert.equal((await capture(addon.foregroundFileManager())).paths.length, 2);
  assert.deepEqual(kit.pasteboardItems(), [{ 'public.utf8-plain-text': 'theirs' }]);
});

test('a kept foreground whose Finder quit, or whose pid now names another app, presses nothing', async () => {
  finder();
  const fg = addon.foregroundFileManager();
  kit.terminateRunningApplication(PID);
  assert.deepEqual(await capture(fg), { paths: [], diag: 'skip' });

  const { copyItem } = kit.installFinder({ pid: PID, bundleIdentifier: 'com.example.editor', urls: ['file:///secret'] });
  assert.deepEqual(await capture(fg), { paths: [], diag: 'skip' });
  assert.equal(kit.axActionCount(copyItem, 'AXPress'), 0);
});

test('an onPressed that throws goes to the uncaught-exception handler; the Promise still resolves', () => {
  const script = `
    import { loadAddon, loadTestkit } from ${JSON.stringify(new URL('../../testing/addons.mjs', import.meta.url).href)};
    const kit = loadTestkit();
    const addon = loadAddon('vumo-file-manager-selection');
    kit.setAccessibilityTrusted(true);
    kit.installFinder({ pid: 5, urls: ['file:///x'] });
    const seen = [];
    process.on('uncaughtException', (e) => seen.push(e.message));
    const result = await addon.captureSelection(addon.foregroundFileManager(), 5, () => { throw new Error('boom'); });
    await new Promise((r) => setTimeout(r, 50));
    console.log(JSON.stringify({ seen, paths: result.paths }));
  `;
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out), { seen: ['boom'], paths: ['/x'] });
});

test('instances are released by the garbage collector', async () => {
  finder();
  for (let i = 0; i < 1000; i += 1) addon.foregroundFileManager();
  globalThis.gc();
  await new Promise((resolve) => setImmediate(resolve));
  globalThis.gc();
  assert.equal(addon.foregroundFileManager().readDeadlineMs, 3000);
});

test('a worker terminated with captures in flight leaves the process running', () => {
  assertSurvivesWorkerTermination(`
    const kit = testAddon('vumo-platform-testkit');
    const selection = addon('vumo-file-manager-selection');
    kit.setAccessibilityTrusted(true);
    kit.installFinder({ pid: ${PID}, document: 'file:///Users/me/', urls: ['file:///Users/me/a.txt'] });
    const fg = selection.foregroundFileManager();
    for (let i = 0; i < 4; i++) selection.captureSelection(fg, 10, () => {});
  `);
});

test('a late copy with no thread for it: skipped, onPressed once, the pasteboard left alone', () => {
  const outcome = resultWithoutThreads(`
    const kit = testAddon('vumo-platform-testkit');
    const selection = addon('vumo-file-manager-selection');
    kit.setAccessibilityTrusted(true);
    kit.writePasteboard([{ 'public.utf8-plain-text': 'mine' }]);
    kit.installFinder({ pid: ${PID}, urls: ['file:///Users/me/a.txt'], delayMs: 2 });
    let pressed = 0;
    const results = await Promise.all(Array.from({ length: 20 }, () =>
      selection.captureSelection(selection.foregroundFileManager(), 10, () => { pressed += 1; })));
    await new Promise((resolve) => setTimeout(resolve, 20)); // room for a wrong second call
    return { pressed, diags: [...new Set(results.map((r) => r.diag))], board: kit.pasteboardItems() };
  `);
  assert.deepEqual(outcome, {
    pressed: 20, diags: ['skip win=1 doctype=null'], board: [{ 'public.utf8-plain-text': 'mine' }],
  });
});
