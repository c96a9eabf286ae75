// What a share request costs the VumoPellShare program as it grows: many texts, many files, many
// loads due at once, many attachments of one name, one attachment with many failing
// representations, items files that are not what they should be, and shared folders deep or
// wide, side by side with `cp -a` of the same folder. Each run is the built
// program in its simulated surroundings, as an ordinary account (when run as root) under an
// address-space limit. Prints wall time, peak resident memory and exit status; never fails.
//   node bench/vumo-pell-share.mjs [scale=1] [rows=all]
// `scale` multiplies every count (0.25 for a quick look); `rows` is a comma-separated list of
// row names (texts,files,due,same,distinct,failing,bad,chain,wide). ADDRESS_LIMIT_KIB sets the limit
// (default 8388608, 8 GiB; 0 for none).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.env.VUMO_PELL_SHARE ?? path.join(here, '..', 'build', 'dist', 'bin', 'VumoPellShare');
const scale = Number(process.argv[2] ?? 1);
const rows = new Set(
  (process.argv[3] ?? 'texts,files,due,same,distinct,failing,bad,chain,wide').split(','));
const addressLimitKiB = Number(process.env.ADDRESS_LIMIT_KIB ?? 8388608);
const asRoot = process.getuid() === 0;
const timeTool = fs.existsSync('/usr/bin/time') ? '/usr/bin/time' : null;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-pell-share-bench-'));
fs.chmodSync(root, 0o755);

function sized(n) {
  return Math.max(1, Math.round(n * scale));
}

// Runs `command` (an array) as the ordinary account under the address-space limit, timed and
// measured; wall seconds, peak resident MiB (or '?'), exit status and standard error.
function measure(command, env, dir) {
  const timeFile = path.join(dir, 'time.txt');
  const words = [];
  if (asRoot) words.push('/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups');
  if (timeTool) words.push(timeTool, '-f', '%e %M', '-o', timeFile);
  words.push(...command);
  const started = process.hrtime.bigint();
  const result = spawnSync('/bin/bash', ['-c', addressLimitKiB > 0 ? `ulimit -v ${addressLimitKiB} && exec "$@"` : 'exec "$@"', 'bench', ...words], {
    env: { PATH: process.env.PATH, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
    maxBuffer: 1 << 30,
  });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  let peak = '?';
  if (timeTool && fs.existsSync(timeFile)) {
    const fields = fs.readFileSync(timeFile, 'utf8').trim().split('\n').pop().split(' ');
    peak = `${(Number(fields[1]) / 1024).toFixed(0)} MiB`;
  }
  return { seconds, peak, status: result.status ?? `signal ${result.signal}`, stderr: result.stderr.toString() };
}

// One run of the program on `items` (a value written as JSON, or a string written as it is).
function run(label, items, compareWith) {
  const dir = fs.mkdtempSync(path.join(root, 'run-'));
  fs.chmodSync(dir, 0o777);  // the ordinary account stages here
  const itemsFile = path.join(dir, 'items.json');
  fs.writeFileSync(itemsFile, typeof items === 'string' ? items : JSON.stringify(items));
  fs.chmodSync(itemsFile, 0o644);
  const { seconds, peak, status, stderr } = measure([program], {
    VUMO_SIM_SHARE_ITEMS: itemsFile,
    VUMO_SIM_TMPDIR: dir,
    VUMO_SIM_BUNDLE: path.join(dir, 'bin'),
  }, dir);
  const lines = stderr.split('\n').filter(Boolean);
  const last = lines.length ? lines[lines.length - 1] : '';
  const tail = last.length > 90 ? `${last.slice(0, 90)}…` : last;
  console.log(`${label.padEnd(44)} ${seconds.toFixed(2).padStart(7)} s  ${peak.padStart(9)}  exit ${status}  ${tail}`);
  if (compareWith) {
    const copy = measure(['/bin/cp', '-a', compareWith, path.join(dir, 'cp-a-copy')], {}, dir);
    console.log(`${'  cp -a of the same folder'.padEnd(44)} ${copy.seconds.toFixed(2).padStart(7)} s  ${copy.peak.padStart(9)}  exit ${copy.status}`);
  }
  spawnSync('/bin/rm', ['-rf', dir]);
}

function request(attachments) {
  return [{ attachments }];
}

// Shared files, readable by the ordinary account.
function sharedFiles(count, name) {
  const dir = fs.mkdtempSync(path.join(root, 'shared-'));
  fs.chmodSync(dir, 0o755);
  const paths = [];
  for (let i = 0; i < count; i++) {
    const sub = path.join(dir, String(i));
    fs.mkdirSync(sub);
    fs.chmodSync(sub, 0o755);
    const file = path.join(sub, name(i));
    fs.writeFileSync(file, `file ${i}\n`);
    fs.chmodSync(file, 0o644);
    paths.push(file);
  }
  return paths;
}

console.log(`program: ${program}`);
console.log(`as ${asRoot ? 'uid 65534' : `uid ${process.getuid()}`}, ` +
  (addressLimitKiB > 0 ? `ulimit -v ${addressLimitKiB}` : 'no address-space limit') +
  (timeTool ? '' : ' (no /usr/bin/time: no peak memory)'));
try {
  if (rows.has('texts')) {
    for (const n of [5000, 10000, 20000].map(sized)) {
      run(`${n} text items`, request(Array.from({ length: n }, (_, i) => ({
        representations: [{ type: 'public.utf8-plain-text', text: `text ${i}` }],
      }))));
    }
  }
  if (rows.has('files')) {
    for (const n of [1000, 2000, 4000].map(sized)) {
      const files = sharedFiles(n, (i) => `file-${i}.txt`);
      run(`${n} files, distinct names`, request(files.map((file) => ({
        representations: [{ type: 'public.file-url', file }],
      }))));
    }
  }
  if (rows.has('due')) {
    for (const n of [500, 1000, 2000].map(sized)) {
      run(`${n} loads due at once (delay 1 s)`, request(Array.from({ length: n }, (_, i) => ({
        representations: [{ type: 'public.utf8-plain-text', text: `text ${i}`, delay: 1 }],
      }))));
    }
  }
  if (rows.has('same')) {
    for (const n of [1000, 2000, 4000].map(sized)) {
      run(`${n} attachments named a.png`, request(Array.from({ length: n }, () => ({
        suggestedName: 'a.png', representations: [{ type: 'public.png', data: 'PNG' }],
      }))));
    }
  }
  if (rows.has('distinct')) {
    const n = sized(4000);
    run(`${n} attachments, distinct names`, request(Array.from({ length: n }, (_, i) => ({
      suggestedName: `a${i}.png`, representations: [{ type: 'public.png', data: 'PNG' }],
    }))));
  }
  if (rows.has('failing')) {
    for (const n of [12500, 25000, 50000, 100000].map(sized)) {
      run(`1 attachment, ${n} failing representations`, request([{
        representations: Array.from({ length: n }, () => ({ type: 'public.png', error: 'gone' })),
      }]));
    }
  }
  if (rows.has('chain')) {
    // Chains of 250-byte names, far deeper than a path reaches (cp -a stops where a path ends, so
    // it copies a chain of one-letter names of the same depth beside them), with a link at the
    // bottom that leads out and one that stays inside.
    const makeChain = (dir, levels, nameLength) => {
      const script = `import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for name in ['chain'] + ['n' * ${nameLength}] * ${levels}:
    os.mkdir(name, 0o755, dir_fd=fd)
    below = os.open(name, os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = below
out = os.open('bottom.txt', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(out, b'B')
os.symlink('/etc/passwd', 'pw', dir_fd=fd)
os.symlink('bottom.txt', 'near', dir_fd=fd)`;
      spawnSync('python3', ['-c', script, dir]);
      return path.join(dir, 'chain');
    };
    for (const levels of [500, 1000, 2000].map(sized)) {
      const dir = fs.mkdtempSync(path.join(root, 'chain-'));
      fs.chmodSync(dir, 0o755);
      run(`a chain of ${levels} folders of 250-byte names`, request([{
        representations: [{ type: 'public.file-url', file: makeChain(dir, levels, 250) }],
      }]));
      const short = fs.mkdtempSync(path.join(root, 'short-'));
      fs.chmodSync(short, 0o755);
      run(`a chain of ${levels} folders of 1-byte names`, request([{
        representations: [{ type: 'public.file-url', file: makeChain(short, levels, 1) }],
      }]), path.join(short, 'chain'));
      spawnSync('/bin/rm', ['-rf', dir, short]);
    }
  }
  if (rows.has('wide')) {
    // One folder of many files in 100 subfolders.
    const n = sized(100000);
    const dir = fs.mkdtempSync(path.join(root, 'wide-'));
    fs.chmodSync(dir, 0o755);
    const folder = path.join(dir, 'wide');
    for (let i = 0; i < 100; i++) {
      const sub = path.join(folder, `s${i}`);
      fs.mkdirSync(sub, { recursive: true });
      for (let j = 0; j < n / 100; j++) fs.writeFileSync(path.join(sub, `f${j}`), 'x');
    }
    spawnSync('/bin/chmod', ['-R', 'a+rX', dir]);
    run(`a folder of ${n} files`, request([{
      representations: [{ type: 'public.file-url', file: folder }],
    }]), folder);
    spawnSync('/bin/rm', ['-rf', dir]);
  }
  if (rows.has('bad')) {
    const text = { type: 'public.utf8-plain-text', text: 't' };
    run('items file: "delay": "soon"', request([{ representations: [{ ...text, delay: 'soon' }] }]));
    run('items file: "never": 1', request([{ representations: [{ ...text, never: 1 }] }]));
    run('items file: 16 MB of [', '['.repeat(16 * 1024 * 1024));
  }
} finally {
  spawnSync('/bin/rm', ['-rf', root]);
}
