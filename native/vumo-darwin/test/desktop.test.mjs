// vumo-darwin against the simulated desktop: status item, icons, activation, the System
// Settings snapshot, panels, frames, cursors and file types.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';

const darwin = loadAddon('vumo-darwin');
const kit = loadTestkit();
const FFFC = '\ufffc';

let dir;
beforeEach(() => {
  kit.resetDesktop();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-darwin-'));
});
afterEach(() => fs.rmSync(dir, { recursive: true, force: true }));

function handle(view, size = 8) {
  const buffer = Buffer.alloc(size, 0xab);
  buffer.writeBigUInt64LE(BigInt(view), 0);
  return buffer;
}

// Decodes an 8-bit RGBA PNG: { width, height, pixels }.
function decodePng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  let offset = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8);
      assert.equal(data[9], 6);
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = (value + predicted) & 0xff;
    }
  }
  return { width, height, pixels };
}

function dataUrlBytes(url) {
  const prefix = 'data:image/png;base64,';
  assert.ok(url.startsWith(prefix), url.slice(0, 40));
  return Buffer.from(url.slice(prefix.length), 'base64');
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// An 8-bit RGBA PNG of a solid colour.
function solidPng(width, height, rgba) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 4).fill(Buffer.from(rgba))]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

function statusItemTree({ toolTip = 'Vumo', title = '12:30' } = {}) {
  kit.addWindow({ number: 1, width: 200, height: 22 });
  kit.addView(0x100, 'NSView', null);
  kit.setContentView(1, 0x100);
  kit.addView(0x200, 'StatusItemView', toolTip, { width: 10, height: 10 });
  kit.addSubview(0x100, 0x200);
  kit.setInstanceVariable(0x200, 'statusItem_', '@"NSStatusItem"', 0x300);
  kit.addStatusItem(0x300, 0x400);
  kit.addButton(0x400, title, 13, { x: 4, width: 48, height: 22 });
}

test('the status item is styled with a spacer, a label and the button frame', () => {
  statusItemTree({ title: `${FFFC}${FFFC}12:30` });
  assert.equal(darwin.statusBar.styleElectronItem('vumo', 14), false);
  assert.equal(darwin.statusBar.styleElectronItem('Vumo', 28.01), false);
  assert.equal(darwin.statusBar.styleElectronItem('Vumo', 14), true);
  assert.equal(darwin.statusBar.styleElectronItem('Vumo', 14), true);
  const button = kit.buttonState(0x400);
  assert.equal(button.title, `${FFFC}12:30`);
  assert.deepEqual(button.runs, [
    { text: FFFC, fontSize: 14, attachment: { x: 0, y: 0, width: 2, height: 0 } },
    { text: '12:30', fontSize: 14 },
  ]);
  assert.equal(button.accessibilityLabel, 'Vumo 12:30');
  assert.deepEqual(kit.viewFrame(0x200), { x: 4, y: 0, width: 48, height: 22 });
});

test('icons become 64 by 64 PNG data URLs', () => {
  const app = path.join(dir, 'Vumo.app');
  kit.setApplicationIcon(app, 2, 2, Buffer.from([
    255, 0, 0, 255, 255, 0, 0, 255,
    255, 0, 0, 255, 255, 0, 0, 255,
  ]));
  const icon = decodePng(dataUrlBytes(darwin.appIcon.dataUrl(app)));
  assert.equal(icon.width, 64);
  assert.equal(icon.height, 64);
  assert.deepEqual([...icon.pixels.subarray(0, 4)], [255, 0, 0, 255]);
  for (const other of [path.join(dir, 'missing.txt'), dir]) {
    const generic = decodePng(dataUrlBytes(darwin.appIcon.dataUrl(other)));
    assert.deepEqual([generic.width, generic.height], [64, 64]);
  }
});

test('setIconForFile fits the image into the custom icon', () => {
  const file = path.join(dir, 'notes.txt');
  fs.writeFileSync(file, 'x');
  assert.equal(darwin.folderIcon.setIconForFile(file, solidPng(64, 32, [0, 0, 255, 255])), true);
  const icon = decodePng(dataUrlBytes(darwin.appIcon.dataUrl(file)));
  const alphaAt = (x, y) => icon.pixels[(y * 64 + x) * 4 + 3];
  assert.equal(alphaAt(32, 8), 0);
  assert.equal(alphaAt(32, 32), 255);
  assert.equal(icon.pixels[(32 * 64 + 32) * 4 + 2], 255);
  assert.equal(darwin.folderIcon.setIconForFile(file, Buffer.from('not an image')), false);
  assert.equal(darwin.folderIcon.setIconForFile(path.join(dir, 'missing'), solidPng(4, 4, [0, 0, 0, 255])), false);
});

test('activation, the host state and the mouse button', () => {
  kit.addRunningApplication({ pid: 4321, bundleIdentifier: 'com.example.editor' });
  assert.equal(darwin.appActivation.activate(4321), true);
  assert.equal(darwin.appActivation.frontmostPid(), 4321);
  assert.deepEqual(kit.activationLog().map((e) => [e.action, e.options, e.onMainThread]),
    [['yield', 0, true], ['activate', 2, true]]);
  kit.addRunningApplication({ pid: process.pid });
  kit.setFrontmostApplication(process.pid);
  assert.equal(darwin.appActivation.isActive(), true);
  kit.setPressedMouseButtons(3);
  assert.equal(darwin.mouse.isLeftButtonDown(), true);
  kit.setPressedMouseButtons(2);
  assert.equal(darwin.mouse.isLeftButtonDown(), false);
});

test('the settings snapshot picks the largest qualifying window', () => {
  const pid = 777;
  kit.addRunningApplication({ pid, bundleIdentifier: 'com.apple.systempreferences' });
  const entry = (bounds, extra = {}) => ({
    kCGWindowOwnerPID: pid, kCGWindowLayer: 0, kCGWindowBounds: bounds, ...extra,
  });
  kit.setWindowList([
    entry({ X: 0, Y: 0, Width: 320, Height: 900 }),
    entry({ X: 1, Y: 0, Width: 900, Height: 900 }, { kCGWindowLayer: 3 }),
    entry({ X: 2, Y: 0, Width: 900, Height: 900 }, { kCGWindowAlpha: 0 }),
    entry({ X: 3, Y: 0, Width: 900, Height: 900 }, { kCGWindowIsOnscreen: false }),
    entry({ X: 4.5, Y: 25, Width: 600, Height: 400 }),
    entry({ X: 5, Y: 25, Width: 400, Height: 600 }, { kCGWindowAlpha: 0.5 }),
    { ...entry({ X: 6, Y: 0, Width: 900, Height: 900 }), kCGWindowOwnerPID: 778 },
  ]);
  assert.deepEqual(darwin.settingsWindow.snapshot(),
    { state: 'inactive', frame: { x: 5, y: 25, width: 400, height: 600 } });
  kit.setFrontmostApplication(pid);
  kit.setWindowList([]);
  assert.deepEqual(darwin.settingsWindow.snapshot(), { state: 'active' });
});

test('panels take behaviour only with the non-activating style', () => {
  kit.addWindow({ number: 10, width: 300, height: 200 });
  kit.setWindowStyleMask(10, 0x80);
  kit.attachView(0x7000, 10);
  kit.addWindow({ number: 11, width: 300, height: 200 });
  kit.setWindowStyleMask(11, 0x1);
  kit.attachView(0x7100, 11);
  kit.attachView(0x7200, null);

  const values = { default: 0, none: 2, documentWindow: 3, utilityWindow: 4, alertPanel: 5 };
  for (const [value, number] of Object.entries(values)) {
    assert.equal(darwin.panel.setAnimationBehavior(handle(0x7000, 16), value), undefined);
    assert.equal(kit.windowBehavior(10).animationBehavior, number);
  }
  darwin.panel.setHidesOnDeactivate(handle(0x7000), true);
  assert.equal(kit.windowBehavior(10).hidesOnDeactivate, true);
  assert.throws(() => darwin.panel.setAnimationBehavior(handle(0x7100), 'none'),
    { code: 'GenericFailure', message: 'no NonactivatingPanel style' });
  assert.throws(() => darwin.panel.setHidesOnDeactivate(handle(0x7200), true),
    { code: 'GenericFailure', message: 'view has no window' });
  assert.equal(kit.windowBehavior(11).changes, 0);
});

test('animated frames are flipped against the first screen', () => {
  kit.addWindow({ number: 20, width: 10, height: 10 });
  kit.attachView(0x8000, 20);
  kit.setScreens([{ x: 0, y: 0, width: 1440, height: 900 }, { x: 1440, y: 0, width: 800, height: 2000 }]);
  assert.equal(darwin.window.setFrameAnimated(handle(0x8000), 100, 50, 400, 300, 0.2), undefined);
  assert.deepEqual(kit.windowBehavior(20).animations,
    [{ x: 100, y: 550, width: 400, height: 300, duration: 0.2, timing: 'linear' }]);
  kit.setScreens([]);
  assert.throws(() => darwin.window.setFrameAnimated(handle(0x8000), 0, 0, 1, 1, 0),
    { code: 'GenericFailure', message: 'no screens' });
});

test('cursors are set only over an unfocused topmost window', () => {
  kit.addWindow({ number: 30, x: 0, y: 0, width: 400, height: 400 });
  kit.attachView(0x9000, 30);
  kit.setMouseLocation(50, 50);
  const image = { png: solidPng(4, 4, [0, 0, 0, 255]), width: 16, height: 16, hotspotX: 0, hotspotY: 0 };

  assert.equal(darwin.cursor.applyToUnfocusedWindow(handle(0x9000), 'pointer', null), true);
  assert.equal(kit.currentCursor().name, 'pointingHand');
  assert.equal(darwin.cursor.applyToUnfocusedWindow(handle(0x9000), 'text', image), true);
  assert.equal(kit.currentCursor().name, 'IBeam');
  assert.equal(darwin.cursor.applyToUnfocusedWindow(handle(0x9000), 'custom', { ...image, width: 128, height: 128 }), true);
  assert.deepEqual(kit.currentCursor().image,
    { pixelWidth: 4, pixelHeight: 4, width: 128, height: 128, hotspotX: 0, hotspotY: 0 });
  const sets = kit.currentCursor().sets;
  for (const bad of [undefined, { ...image, width: 129 }, { ...image, height: 0 },
    { ...image, hotspotX: 16 }, { ...image, png: Buffer.alloc(524289) }]) {
    assert.equal(darwin.cursor.applyToUnfocusedWindow(handle(0x9000), 'custom', bad), false);
  }
  assert.equal(kit.currentCursor().sets, sets);

  kit.setKeyWindow(30);
  assert.equal(darwin.cursor.applyToUnfocusedWindow(handle(0x9000), 'pointer'), false);
  kit.setKeyWindow(null);
  kit.addWindow({ number: 31, x: 0, y: 0, width: 100, height: 100 });
  kit.orderFront(31);
  assert.equal(darwin.cursor.applyToUnfocusedWindow(handle(0x9000), 'pointer'), false);
});

test('file types conform through the type table', () => {
  fs.writeFileSync(path.join(dir, 'photo.jpeg'), 'x');
  fs.mkdirSync(path.join(dir, 'Tool.app'));
  const cases = [
    ['photo.jpeg', 'public.image', true],
    ['photo.jpeg', 'public.folder', false],
    ['photo.jpeg', 'org.example.unknown', false],
    ['.', 'public.folder', true],
    ['Tool.app', 'com.apple.application', true],
  ];
  for (const [item, type, expected] of cases) {
    assert.equal(darwin.fileType.conformsTo(path.join(dir, item), type), expected, `${item} ${type}`);
  }
  kit.failContentTypeQueries('The operation couldn\u2019t be completed.');
  assert.throws(() => darwin.fileType.conformsTo(path.join(dir, 'photo.jpeg'), 'public.image'), {
    code: 'GenericFailure',
    message: 'fileType.conformsTo cannot query content type: The operation couldn\u2019t be completed.',
  });
});
