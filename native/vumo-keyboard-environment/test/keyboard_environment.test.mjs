import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';

const kit = loadTestkit();
const addon = loadAddon('vumo-keyboard-environment');
const OPTION = 8;
const OPTION_SHIFT = 10;

test('exports and the DefaultHotkey enum', () => {
  assert.deepEqual(Object.keys(addon), ['evaluate', 'DefaultHotkey']);
  const { DefaultHotkey } = addon;
  assert.deepEqual(Object.keys(DefaultHotkey), []);
  assert.deepEqual(Object.getOwnPropertyNames(DefaultHotkey), ['AltRight', 'AltSpace']);
  assert.equal(DefaultHotkey.AltRight, 'AltRight');
  assert.equal(DefaultHotkey.AltSpace, 'Alt+Space');
  const d = Object.getOwnPropertyDescriptor(DefaultHotkey, 'AltSpace');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
});

test('the answer follows the enabled layouts and the keyboard type, call by call', () => {
  kit.resetDesktop();
  assert.equal(addon.evaluate('ignored', 1), 'AltRight');
  kit.setEnabledInputSources([{ identifier: 'com.apple.keylayout.US' }]);
  assert.equal(addon.evaluate(), 'AltRight');
  kit.setEnabledInputSources([
    { identifier: 'com.apple.keylayout.US' }, { identifier: 'com.apple.keylayout.German' }]);
  assert.equal(addon.evaluate(), addon.DefaultHotkey.AltSpace);
  kit.setEnabledInputSources([
    { identifier: 'com.apple.keylayout.US' },
    { identifier: 'com.apple.inputmethod.Kotoeri', layoutData: null }]);
  assert.equal(addon.evaluate(), 'AltRight');
  kit.setKeyboard(42, 'JIS ');
  assert.equal(addon.evaluate(), 'Alt+Space');
  kit.resetDesktop();
});

test('characters typed with Option and Option+Shift', () => {
  const cases = [
    [[{ state: OPTION, keyCode: 37, output: '@' }], 'Alt+Space'],
    [[{ state: OPTION_SHIFT, keyCode: 26, output: '\\' }], 'Alt+Space'],
    [[{ state: OPTION, keyCode: 26, output: '|' }], 'AltRight'],
    [[{ state: 0, keyCode: 33, output: '[' }], 'AltRight'],
    [[{ state: OPTION, keyCode: 3, output: 'abcdefgh}' }], 'AltRight'],
    [[{ state: OPTION, keyCode: 3, output: 'abcdefg}' }], 'Alt+Space'],
  ];
  for (const [keys, answer] of cases) {
    kit.resetDesktop();
    kit.setEnabledInputSources([{ identifier: 'com.example.keylayout.Test', keys }]);
    assert.equal(addon.evaluate(), answer, JSON.stringify(keys));
  }
  kit.resetDesktop();
});
