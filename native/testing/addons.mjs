// Loads the built addons for node tests.
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);

export function loadAddon(name) {
  const dir = process.env.VUMO_ADDON_DIR;
  if (!dir) throw new Error('VUMO_ADDON_DIR is not set (run the tests through ctest)');
  return require(path.join(dir, `${name}.node`));
}

export function loadTestAddon(name) {
  const dir = process.env.VUMO_TESTKIT_DIR;
  if (!dir) throw new Error('VUMO_TESTKIT_DIR is not set (run the tests through ctest)');
  return require(path.join(dir, `${name}.node`));
}

export function loadTestkit() {
  return loadTestAddon('vumo-platform-testkit');
}
