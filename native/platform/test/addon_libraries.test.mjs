// What loading an addon maps into its host, and the one desktop the addons share. Every addon
// links libvumo_platform.so, which holds the simulated desktop; the recognizer, with its engine,
// image codecs and OpenMP, is libvumo_recognizer.so, which vumo-ocr alone links; no addon links
// HTTP. A host that loads any other addon pays for none of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';

const addonDir = process.env.VUMO_ADDON_DIR;

// Libraries by what they are for, by the start of their file names (after "lib").
const kinds = {
  recognizer: ['vumo_recognizer', 'tesseract', 'lept'],
  'image codec': ['heif', 'de265', 'aom', 'dav1d', 'x265', 'openjp', 'tiff', 'jpeg', 'turbojpeg',
    'webp', 'gif', 'jbig', 'Lerc', 'png'],
  OpenMP: ['gomp', 'omp'],
  'HTTP or TLS': ['curl', 'gnutls', 'ssl', 'crypto', 'k5crypto', 'nghttp', 'ssh', 'krb5', 'gssapi',
    'ldap', 'lber', 'rtmp', 'psl', 'idn2', 'nettle', 'hogweed', 'sasl', 'brotli'],
};
// vumo-darwin reads and writes PNG itself (cursor images, icons).
const ownCodecs = { 'vumo-darwin': ['png'] };

function kindOf(library, allowed = []) {
  const name = path.basename(library);
  for (const [kind, prefixes] of Object.entries(kinds)) {
    for (const prefix of prefixes) {
      if (!allowed.includes(prefix) && name.startsWith(`lib${prefix}`)) return kind;
    }
  }
  return null;
}

// The shared libraries that requiring the addon maps, in a node process of its own.
function librariesMappedBy(addon) {
  const script = `
    const fs = require('node:fs');
    const mapped = () => new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
      .map((line) => line.split(/\\s+/)[5]).filter((file) => file && /\\.so(\\.|$)/.test(file)));
    const before = mapped();
    require(process.argv[1]);
    process.stdout.write(JSON.stringify([...mapped()].filter((file) => !before.has(file))));`;
  const child = spawnSync(process.execPath, ['-e', script, path.join(addonDir, `${addon}.node`)],
    { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('no addon but vumo-ocr maps the recognizer, an image codec, OpenMP or HTTP', () => {
  const addons = fs.readdirSync(addonDir).filter((file) => file.endsWith('.node'))
    .map((file) => file.slice(0, -'.node'.length)).filter((addon) => addon !== 'vumo-ocr');
  for (const addon of ['vumo-global-input', 'vumo-keyboard-environment', 'vumo-screen-capture',
    'vumo-file-manager-selection', 'vumo-darwin', 'vumo-scroll-input',
    'vumo-file-access-permissions', 'vumo-archive']) {
    assert.ok(addons.includes(addon), `${addon} is built`);
  }
  for (const addon of addons) {
    const libraries = librariesMappedBy(addon);
    assert.ok(libraries.some((file) => path.basename(file) === 'libvumo_platform.so'),
      `${addon} maps the desktop's library`);
    const wrong = libraries.filter((file) => kindOf(file, ownCodecs[addon]))
      .map((file) => `${path.basename(file)} (${kindOf(file)})`);
    assert.deepEqual(wrong, [], `${addon} maps what it does not use`);
  }
});

test('vumo-ocr maps the recognizer beside the desktop', () => {
  const names = librariesMappedBy('vumo-ocr').map((file) => path.basename(file));
  for (const library of ['libvumo_platform.so', 'libvumo_recognizer.so']) {
    assert.ok(names.includes(library), library);
  }
  assert.ok(names.some((name) => kindOf(name) === 'image codec'));
  assert.ok(names.some((name) => kindOf(name) === 'OpenMP'));
});

test('the addons of one process, and the recognizer, see one desktop', () => {
  const kit = loadTestkit();
  const darwin = loadAddon('vumo-darwin');
  const fileManager = loadAddon('vumo-file-manager-selection');
  const ocr = loadAddon('vumo-ocr');
  kit.resetDesktop();
  kit.setAccessibilityTrusted(true);
  kit.installFinder({ pid: 321, frontmost: false });
  assert.equal(fileManager.foregroundFileManager(), null);
  // One addon brings the Finder to the front; the other finds it there.
  assert.equal(darwin.appActivation.activate(321), true);
  assert.ok(fileManager.foregroundFileManager() instanceof fileManager.FileManagerForeground);
  assert.equal(darwin.appActivation.frontmostPid(), 321);
  // The recognizer's library answers with the simulated recognizer that the kit put in place.
  assert.equal(ocr.available(), true);
  kit.useSimulatedTextRecognizer({ supportedLanguages: [] });
  assert.equal(ocr.available(), false);
  kit.resetDesktop();
  assert.equal(fileManager.foregroundFileManager(), null);
  assert.equal(darwin.appActivation.frontmostPid(), null);
  assert.equal(ocr.available(), true);
});
