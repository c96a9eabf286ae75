// What loading each addon costs its host: the time `require` takes, the resident memory it adds
// and the shared libraries the process then maps (from /proc/self/maps), against bare node.
// Prints figures; never fails.
//   node bench/addon-load.mjs [runs=9] [--also=ADDON_DIR] [--libraries]
// Each measurement is a node process of its own (a library mapped once stays mapped); the runs
// take turns addon by addon, so that a slower spell of a shared machine weighs on every row
// alike, and each figure is the median over the runs. `--also` measures the addons of another
// build (its build/dist/addons, or a copy) in the same runs, beside this one's. `--libraries`
// names the libraries each addon adds to bare node's.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const numbers = process.argv.slice(2).filter((arg) => !arg.startsWith('--'));
const runs = Number(numbers[0] ?? 9);
const otherDir = process.argv.find((arg) => arg.startsWith('--also='))?.slice('--also='.length);
const listLibraries = process.argv.includes('--libraries');

// Run in the measured process: the figures before and after requiring argv[1] (nothing when
// absent), as one line of JSON.
const probe = `
const fs = require('node:fs');
const resident = () => Number(/VmRSS:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
const libraries = () => [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
  .map((line) => line.split(/\\s+/)[5]).filter((file) => file && /\\.so(\\.|$)/.test(file)))];
const addon = process.argv[1];
const before = resident();
const start = performance.now();
if (addon) require(addon);
const ms = performance.now() - start;
process.stdout.write(JSON.stringify({ ms, addedKiB: resident() - before, residentKiB: resident(),
  libraries: libraries() }));`;

function measure(file) {
  const args = ['-e', probe, ...(file ? [file] : [])];
  return JSON.parse(execFileSync(process.execPath, args, { encoding: 'utf8' }));
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const addonsIn = (dir) => fs.readdirSync(dir).filter((file) => file.endsWith('.node')).sort()
  .map((file) => file.slice(0, -'.node'.length));

const builds = [{ name: 'this build', dir: addonDir }];
if (otherDir) builds.push({ name: 'other', dir: otherDir });
const addons = addonsIn(addonDir);
const load = () => os.loadavg().map((value) => value.toFixed(1)).join(' ');
console.log(`${runs} runs, node ${process.version}, ${os.availableParallelism()} cores, load ${load()}`);
if (otherDir) console.log(`other: the addons in ${otherDir}`);

// rows[key] = the measurements of bare node or of one addon of one build.
const rows = new Map([['node', []]]);
for (const build of builds) for (const addon of addons) rows.set(`${build.name}\t${addon}`, []);
for (let run = 0; run < runs; run++) {
  rows.get('node').push(measure(null));
  for (const build of builds) {
    for (const addon of addons) {
      const file = path.join(build.dir, `${addon}.node`);
      if (fs.existsSync(file)) rows.get(`${build.name}\t${addon}`).push(measure(file));
    }
  }
}

const bare = rows.get('node');
const bareLibraries = new Set(bare[0].libraries);
const column = (text, size) => String(text).padStart(size);
const mib = (kib) => (kib / 1024).toFixed(1);
console.log(`bare node: resident ${mib(median(bare.map((m) => m.residentKiB)))} MiB, ` +
  `${bareLibraries.size} shared libraries mapped`);
console.log('require: median ms of `require` in a fresh process; +MiB: resident memory it adds; ' +
  'libraries: shared libraries mapped after it (more than bare node)');
const width = 30;
console.log(`${'addon'.padEnd(width)} ${builds.map((build) =>
  `${column(`require ms`, 11)} ${column('+MiB', 6)} ${column('libraries', 14)}`).join('  |')}`);
for (const addon of addons) {
  const cells = builds.map((build) => {
    const measured = rows.get(`${build.name}\t${addon}`);
    if (!measured.length) return `${column('-', 11)} ${column('-', 6)} ${column('-', 14)}`;
    const count = measured[0].libraries.length;
    return `${column(median(measured.map((m) => m.ms)).toFixed(1), 11)} ` +
      `${column(`+${mib(median(measured.map((m) => m.addedKiB)))}`, 6)} ` +
      `${column(`${count} (+${count - bareLibraries.size})`, 14)}`;
  });
  console.log(`${addon.padEnd(width)} ${cells.join('  |')}`);
}
if (listLibraries) {
  for (const build of builds) {
    for (const addon of addons) {
      const measured = rows.get(`${build.name}\t${addon}`);
      if (!measured.length) continue;
      const added = measured[0].libraries.filter((file) => !bareLibraries.has(file))
        .map((file) => path.basename(file)).sort();
      console.log(`${build.name}, ${addon}: ${added.join(' ')}`);
    }
  }
}
console.log(`load at the end ${load()}`);
