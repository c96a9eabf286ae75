// The JavaScript contract of vumo-global-input, with key events typed on the simulated
// keyboard through the test kit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';

const kit = loadTestkit();
const input = loadAddon('vumo-global-input');
const { HotkeyBinding, Recording, Suppression, HotkeyStatus, refreshPermissions } = input;

const SHIFT = 0x20000;
const CTRL = 0x40000;
const ALT = 0x80000;
const FN = 0x800000;
const code = { A: 0, S: 1, Space: 49, Escape: 53, ShiftLeft: 56, AltLeft: 58, ControlLeft: 59, AltRight: 61, Fn: 63 };

const down = (keycode, flags = 0, repeat = false) => kit.postKeyEvent({ type: 'down', keycode, flags, repeat });
const up = (keycode, flags = 0) => kit.postKeyEvent({ type: 'up', keycode, flags });
const flagsChanged = (keycode, flags) => kit.postKeyEvent({ type: 'flagsChanged', keycode, flags });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The limit only bounds a failing test: far above what a loaded machine needs.
async function until(predicate, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (predicate()) return;
    await sleep(10);
  }
  assert.fail(`timed out waiting for ${what}`);
}

function threads() {
  const names = [];
  for (const id of readdirSync('/proc/self/task')) {
    try {
      names.push(readFileSync(`/proc/self/task/${id}/comm`, 'utf8').trim());
    } catch {
      // the thread ended meanwhile
    }
  }
  return {
    tap: names.filter((n) => n === 'tapline-tap').length,
    // Linux keeps 15 bytes of a thread's name.
    supervisor: names.filter((n) => n === 'tapline-supervi').length,
  };
}
const noThreads = () => {
  const t = threads();
  return t.tap === 0 && t.supervisor === 0;
};

function collect() {
  const events = [];
  const callback = (event) => events.push(event);
  return { events, callback };
}

// A fresh, trusted desktop and a binding whose runtime has started its tap.
async function runningBinding(hotkey, suppression, callback) {
  const binding = new HotkeyBinding(hotkey, suppression, callback);
  await until(() => binding.status() === 'running', 'the tap to start');
  return binding;
}

// Each test begins on a fresh, idle desktop with no runtime left from the one before.
async function fresh(trusted = true) {
  await until(noThreads, 'the previous runtime to end');
  kit.resetDesktop();
  kit.setAccessibilityTrusted(trusted);
}

test('exports in registration order, enums as read-only hidden strings', () => {
  assert.deepEqual(Object.getOwnPropertyNames(input), [
    'Suppression',
    'HotkeyStatus',
    'refreshPermissions',
    'Recording',
    'HotkeyBinding',
  ]);
  for (const [object, members] of [
    [Suppression, { Swallow: 'swallow', Pass: 'pass' }],
    [HotkeyStatus, { Running: 'running', Silent: 'silent', Cooldown: 'cooldown' }],
  ]) {
    assert.deepEqual(Object.keys(object), []);
    for (const [name, value] of Object.entries(members)) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(object, name), {
        value,
        writable: false,
        enumerable: false,
        configurable: false,
      });
    }
  }
  for (const [cls, methods] of [
    [HotkeyBinding, ['pause', 'resume', 'status', 'stop']],
    [Recording, ['cancel', 'status']],
  ]) {
    for (const name of methods) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.equal(typeof d.value, 'function');
      assert.ok(d.writable && d.enumerable && d.configurable, name);
    }
  }
  assert.equal(refreshPermissions(), undefined);
  assert.ok(noThreads(), 'refreshPermissions starts nothing');
});

test('constructor errors, in argument order, before any thread starts', async () => {
  await fresh();
  const cb = () => {};
  const cases = [
    [[42, 'pass', cb], { code: 'StringExpected' }],
    [['Ctrl+', 'block', cb], { message: 'value `block` does not match any variant of enum `Suppression`', code: 'InvalidArg' }],
    [['A', 7, cb], { code: 'StringExpected' }],
    [['A', 'pass', 'not a function'], {}],
    [['Ctrl+', 'pass', cb], { message: 'unrecognized key', code: 'GenericFailure' }],
    [['A+', 'swallow', cb], { message: 'trigger key must be the last token', code: 'GenericFailure' }],
    [['0x0', 'swallow', cb], { message: 'empty hotkey', code: 'GenericFailure' }],
  ];
  for (const [args, expected] of cases) {
    assert.throws(() => new HotkeyBinding(...args), (error) => {
      for (const [key, value] of Object.entries(expected)) assert.equal(error[key], value, JSON.stringify(args));
      return true;
    });
  }
  assert.throws(() => new HotkeyBinding('A', 7, cb), /^Error: Failed to convert napi value into enum `Suppression`\. /);
  // Called without `new`, a constructor must not start anything nor wrap its record into the
  // receiver it was called on (here the exports object).
  const withoutNew = { message: 'Class constructor cannot be invoked without `new`', code: 'GenericFailure' };
  assert.throws(() => input.HotkeyBinding('A', Suppression.Pass, cb), withoutNew);
  assert.throws(() => input.Recording(cb), withoutNew);
  assert.throws(() => HotkeyBinding.call(undefined, 'A', Suppression.Pass, cb), withoutNew);
  assert.throws(() => HotkeyBinding.prototype.stop.call(input), {
    message: 'Failed to unwrap exclusive reference of `HotkeyBinding` type from napi value',
  });
  assert.ok(noThreads());
});

test('threads start once for all bindings and end after the last stop', async () => {
  await fresh(false);
  const one = new HotkeyBinding('A', Suppression.Pass, () => {});
  const two = new HotkeyBinding('B', Suppression.Pass, () => {});
  assert.deepEqual(threads(), { tap: 1, supervisor: 1 });
  assert.equal(one.status(), 'silent');
  one.stop();
  assert.equal(one.stop(), undefined);
  await sleep(50);
  assert.deepEqual(threads(), { tap: 1, supervisor: 1 });
  two.stop();
  await until(noThreads, 'the threads to end');
  for (const method of ['pause', 'resume', 'status']) {
    assert.throws(() => one[method](), { message: 'binding stopped', code: 'GenericFailure' });
  }
  assert.throws(() => HotkeyBinding.prototype.status.call({}), {
    message: 'Failed to unwrap exclusive reference of `HotkeyBinding` type from napi value',
  });
});

test('status follows the Accessibility trust', async () => {
  await fresh(false);
  const binding = new HotkeyBinding('A', Suppression.Pass, () => {});
  const recording = new Recording(() => {});
  try {
    await sleep(300);
    assert.equal(binding.status(), 'silent');
    await until(() => kit.eventTapCreateAttempts() > 0, 'the first probe');
    const attempts = kit.eventTapCreateAttempts();
    await sleep(1300);
    assert.equal(kit.eventTapCreateAttempts(), attempts, 'no probe while nothing changes');
    kit.setAccessibilityTrusted(true);
    await until(() => binding.status() === 'running', 'running after trust');
    assert.equal(recording.status(), 'running');
    kit.setAccessibilityTrusted(false);
    await until(() => binding.status() === 'silent', 'silent after revoking');
    assert.equal(kit.liveEventTapCount(), 0);
  } finally {
    recording.cancel();
    binding.stop();
  }
  assert.throws(() => recording.status(), { message: 'recording ended', code: 'GenericFailure' });
  assert.equal(recording.cancel(), undefined);
});

test('Alt+Space with Swallow: down, repeats and up swallowed, held time reported', async () => {
  await fresh();
  const { events, callback } = collect();
  const binding = await runningBinding('Alt+Space', Suppression.Swallow, callback);
  try {
    kit.takePostedKeyEvents();
    assert.equal(flagsChanged(code.AltLeft, ALT), true);
    const pressed = performance.now();
    assert.equal(down(code.Space, ALT), false);
    assert.equal(down(code.Space, ALT, true), false);
    await sleep(30);
    assert.equal(up(code.Space, ALT), false);
    const held = performance.now() - pressed;
    assert.equal(flagsChanged(code.AltLeft, 0), true);
    await until(() => events.length === 2, 'down and up');
    assert.deepEqual(events[0], { type: 'down' });
    assert.deepEqual(Object.keys(events[1]), ['type', 'heldForMs']);
    assert.equal(events[1].type, 'up');
    // Both clocks are monotonic: the reported time lies within the time the test held the key.
    assert.ok(events[1].heldForMs >= 25 && events[1].heldForMs <= held + 1, `${events[1].heldForMs} of ${held}`);
    assert.deepEqual(kit.takePostedKeyEvents().map((e) => e.passed), [true, false, false, false, true]);

    // With Shift also held the modifiers differ: nothing fires and Space passes.
    assert.equal(down(code.Space, ALT | SHIFT), true);
    assert.equal(up(code.Space, ALT | SHIFT), true);
    await sleep(50);
    assert.equal(events.length, 2);
  } finally {
    binding.stop();
  }
});

test('Pass reports the same events and lets every key through', async () => {
  await fresh();
  const { events, callback } = collect();
  const binding = await runningBinding('AltRight', Suppression.Pass, callback);
  try {
    assert.equal(flagsChanged(code.AltRight, ALT), true);
    assert.equal(flagsChanged(code.AltRight, 0), true);
    await until(() => events.length === 2, 'down and up');
    assert.deepEqual(events.map((e) => e.type), ['down', 'up']);
  } finally {
    binding.stop();
  }
});

test('modifier-only Ctrl+Shift fires on the combination and swallows its modifiers', async () => {
  await fresh();
  const { events, callback } = collect();
  const binding = await runningBinding('Ctrl+Shift', Suppression.Swallow, callback);
  try {
    assert.equal(flagsChanged(code.ControlLeft, CTRL), true);
    assert.equal(flagsChanged(code.ShiftLeft, CTRL | SHIFT), false);
    assert.equal(down(code.A, CTRL | SHIFT), true);
    assert.equal(up(code.A, CTRL | SHIFT), true);
    assert.equal(flagsChanged(code.ShiftLeft, CTRL), false);
    assert.equal(flagsChanged(code.ControlLeft, 0), true);
    await until(() => events.length === 2, 'down and up');
    assert.deepEqual(events.map((e) => e.type), ['down', 'up']);
  } finally {
    binding.stop();
  }
});

test('pause while held still reports the release; nothing more until resume', async () => {
  await fresh();
  const { events, callback } = collect();
  const binding = await runningBinding('Space', Suppression.Swallow, callback);
  try {
    assert.equal(down(code.Space), false);
    binding.pause();
    assert.equal(up(code.Space), false);
    assert.equal(down(code.Space), true);
    assert.equal(up(code.Space), true);
    await until(() => events.length === 2, 'down and up');
    binding.resume();
    assert.equal(down(code.Space), false);
    assert.equal(up(code.Space), false);
    await until(() => events.length === 4, 'the second press');
    assert.deepEqual(events.map((e) => e.type), ['down', 'up', 'down', 'up']);
    assert.equal(binding.status(), HotkeyStatus.Running);
  } finally {
    binding.stop();
  }
});

test('a recording builds a hotkey while bindings stay silent, then bindings work again', async () => {
  await fresh();
  const bound = collect();
  const binding = await runningBinding('Ctrl+Shift+A', Suppression.Swallow, bound.callback);
  const recorded = collect();
  const recording = new Recording(recorded.callback);
  try {
    kit.takePostedKeyEvents();
    flagsChanged(code.ControlLeft, CTRL);
    flagsChanged(code.ShiftLeft, CTRL | SHIFT);
    down(code.A, CTRL | SHIFT);
    up(code.A, CTRL | SHIFT);
    flagsChanged(code.ShiftLeft, CTRL);
    flagsChanged(code.ControlLeft, 0);
    await until(() => recorded.events.length === 4, 'the recording events');
    assert.deepEqual(recorded.events, [
      { type: 'candidate', hotkey: 'ControlLeft' },
      { type: 'candidate', hotkey: 'Ctrl+Shift' },
      { type: 'candidate', hotkey: 'Ctrl+Shift+A' },
      { type: 'recorded', hotkey: 'Ctrl+Shift+A' },
    ]);
    assert.ok(kit.takePostedKeyEvents().every((e) => !e.passed), 'no key reached an application');
    assert.equal(bound.events.length, 0);
    assert.equal(recording.status(), 'running'); // a finished recording keeps answering

    // The recorded text binds unchanged, and bindings work again.
    assert.equal(down(code.A, CTRL | SHIFT), false);
    assert.equal(up(code.A, CTRL | SHIFT), false);
    await until(() => bound.events.length === 2, 'the binding to fire');

    const second = collect();
    const cancelled = new Recording(second.callback);
    assert.equal(down(code.Escape), false);
    assert.equal(up(code.Escape), false);
    await until(() => second.events.length === 1, 'the cancellation');
    assert.deepEqual(second.events, [{ type: 'cancelled' }]);
    cancelled.cancel();
  } finally {
    recording.cancel();
    binding.stop();
  }
});

test('cancel() silences a live recording; bindings wait for every recording to end', async () => {
  await fresh();
  const bound = collect();
  const binding = await runningBinding('Shift+Space', Suppression.Swallow, bound.callback);
  const recorded = collect();
  const recording = new Recording(recorded.callback);
  const other = new Recording(() => {});
  try {
    assert.equal(flagsChanged(code.ShiftLeft, SHIFT), false);
    await until(() => recorded.events.length === 1, 'the first candidate');
    recording.cancel();
    assert.equal(down(code.Space, SHIFT), false); // swallowed by the other recording
    assert.equal(up(code.Space, SHIFT), false);
    await sleep(50);
    assert.equal(bound.events.length, 0);
    other.cancel();
    assert.equal(down(code.Space, SHIFT), false); // now the binding's own swallow
    assert.equal(up(code.Space, SHIFT), false);
    assert.equal(flagsChanged(code.ShiftLeft, 0), false); // its press was swallowed
    await until(() => bound.events.length >= 2, 'the binding to fire');
    assert.deepEqual(bound.events.map((e) => e.type), ['down', 'up']);
    assert.deepEqual(recorded.events, [{ type: 'candidate', hotkey: 'ShiftLeft' }]);
  } finally {
    recording.cancel();
    other.cancel();
    binding.stop();
  }
});

test('a lone recording swallows its finishing key and the release of Escape, run after run', async () => {
  await fresh();
  const runs = 100;
  const leaks = [];
  for (let run = 0; run < runs; run++) {
    // Nothing else is alive, so the finishing key ends the runtime while its answer is due.
    const recorded = collect();
    const recording = new Recording(recorded.callback);
    await until(() => recording.status() === 'running', 'the tap to start');
    kit.takePostedKeyEvents();
    const key = run % 2 ? code.A : code.Escape;
    down(key);
    up(key);
    await until(() => recorded.events.some((e) => e.type !== 'candidate'), 'the recording to finish');
    const passed = kit.takePostedKeyEvents().filter((e) => e.passed);
    if (passed.length) leaks.push({ run, passed });
    recording.cancel();
  }
  assert.deepEqual(leaks, [], `keys reached an application in ${leaks.length} of ${runs} runs`);
  await until(noThreads, 'the last runtime to end');
});

test('the threads end with the worker that alone loaded the addon', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const { readdirSync, readFileSync } = require('node:fs');
    const kit = require(${JSON.stringify(path.join(process.env.VUMO_TESTKIT_DIR, 'vumo-platform-testkit.node'))});
    kit.setAccessibilityTrusted(true);
    const names = () => readdirSync('/proc/self/task').map((id) => {
      try { return readFileSync('/proc/self/task/' + id + '/comm', 'utf8').trim(); } catch { return ''; }
    });
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const input = require(${JSON.stringify(path.join(process.env.VUMO_ADDON_DIR, 'vumo-global-input.node'))});
      const binding = new input.HotkeyBinding('Space', 'swallow', () => {});
      new input.Recording(() => {});
      const wait = setInterval(() => {
        if (binding.status() === 'running') { clearInterval(wait); parentPort.postMessage('running'); }
      }, 10);
    \`, { eval: true });
    worker.on('message', () => {
      kit.postKeyEvent({ type: 'down', keycode: 49 });  // held while the worker ends
      worker.terminate();
    });
    worker.on('exit', () => {
      const left = names().filter((n) => n.startsWith('tapline'));
      console.log('threads left: ' + left.length);
      setTimeout(() => console.log('alive'), 300);
    });
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'threads left: 0\nalive\n');
});

test('a collected binding or recording stops like stop() and cancel()', async () => {
  await fresh();
  const fired = collect();
  (() => {
    new HotkeyBinding('Space', Suppression.Swallow, fired.callback);
    new Recording(() => {});
  })();
  assert.deepEqual(threads(), { tap: 1, supervisor: 1 });
  for (let i = 0; i < 20 && !noThreads(); i++) {
    global.gc();
    await sleep(100);
  }
  await until(noThreads, 'the threads to end after collection');

  // The recording's collection gave back its count: a new binding fires.
  const binding = await runningBinding('Space', Suppression.Swallow, fired.callback);
  try {
    assert.equal(down(code.Space), false);
    assert.equal(up(code.Space), false);
    await until(() => fired.events.length === 2, 'the new binding to fire');
  } finally {
    binding.stop();
  }
});

test('a throwing callback reaches uncaught-exception handling; exit with live bindings', () => {
  const script = `
    const { createRequire } = require('node:module');
    const req = createRequire(${JSON.stringify(path.join(process.env.VUMO_ADDON_DIR, 'x.js'))});
    const kit = req(${JSON.stringify(path.join(process.env.VUMO_TESTKIT_DIR, 'vumo-platform-testkit.node'))});
    const input = req(${JSON.stringify(path.join(process.env.VUMO_ADDON_DIR, 'vumo-global-input.node'))});
    kit.setAccessibilityTrusted(true);
    let calls = 0;
    // The thread-safe functions are unreferenced: this timer keeps the process up until both
    // calls have come, then it exits with the binding still alive.
    const hold = setTimeout(() => console.log('timed out'), 60000);
    process.on('uncaughtException', (error) => {
      console.log('uncaught ' + error.message);
      calls++;
      if (calls === 2) {
        console.log('still bound');
        clearTimeout(hold);
      }
    });
    const binding = new input.HotkeyBinding('Space', 'pass', () => { throw new Error('boom'); });
    const wait = setInterval(() => {
      if (binding.status() !== 'running') return;
      clearInterval(wait);
      kit.postKeyEvent({ type: 'down', keycode: 49 });
      kit.postKeyEvent({ type: 'up', keycode: 49 });
    }, 10);
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'uncaught boom\nuncaught boom\nstill bound\n');
});
