// Text recognition of vumo-ocr against the recognition engine alone and the `tesseract` command
// line on the printed-text images in bench/ocr/images (English and Chinese, each in colour and in
// 8-bit grey), the time 16 calls at once take, and the resident memory the addon leaves behind.
// Prints figures; never fails. Run without any OpenMP variable set.
//   node bench/vumo-ocr.mjs [rounds=3] [idleSeconds=60] [--calls=9] [--no-command-line]
//                           [--all-threads] [--only=REGEX] [--also=ADDON_DIR] [--memory]
// The engine alone is build/bench/ocr_engine_bench: the same library and languages, the page's
// layout analysed first, one warm engine on one thread. A warm call is recognizeText on an addon
// that has recognized the image once already. The two take turns call by call; each is taken as
// the median of its `calls` calls in a round and the least over the rounds. The command line's cost
// per image is estimated from a run over a list of the same image repeated, less a run over one:
// (T(k) - T(1)) / (k - 1), its recognition alone, with one thread (OMP_THREAD_LIMIT=1) in wall
// and in processor time (median over the rounds); with `--all-threads` also with all its threads,
// and its whole run, in wall time. Sums are printed for the colour images, the grey ones (named
// `-grey`) and all. `--also` measures the warm calls of a second build (its addon folder) in
// the same rounds, beside the first. `--memory` runs only the part after: bursts of 16 calls and
// memory.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const imageDir = path.join(here, 'ocr', 'images');
const numbers = process.argv.slice(2).filter((arg) => !arg.startsWith('--'));
const option = (name) => process.argv.find((arg) => arg.startsWith(`--${name}=`))?.split('=')[1];
const rounds = Number(numbers[0] ?? 3);
const callsPerRound = Number(option('calls') ?? 9);
const only = option('only') ? new RegExp(option('only')) : null;
const engineProgram = process.env.VUMO_OCR_ENGINE_BENCH ??
  path.join(here, '..', 'build', 'bench', 'ocr_engine_bench');
const idleSeconds = Number(numbers[1] ?? 60);
// The command line with all its threads as well: slow to measure on a loaded machine, where its
// spinning threads wait for cores.
const allThreads = process.argv.includes('--all-threads');
const commandLine = !process.argv.includes('--no-command-line');
const otherAddonDir = option('also');
const require = createRequire(import.meta.url);
const loadOcr = () => require(path.join(addonDir, 'vumo-ocr.node'));

const least = (values) => Math.min(...values);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => `${value.toFixed(0).padStart(7)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

function residentKiB() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function images() {
  return fs.readdirSync(imageDir).filter((name) => /\.(png|jpg)$/.test(name) && (!only || only.test(name))).sort()
    .map((name) => ({
      name, file: path.join(imageDir, name), bytes: fs.readFileSync(path.join(imageDir, name)), grey: name.includes('-grey'),
    }));
}

// The languages recognizeText uses when it detects the language itself: every installed one.
function languages() {
  const tessdata = process.env.TESSDATA_PREFIX || '/usr/share/tesseract-ocr/5/tessdata';
  return ['eng', 'chi_sim'].filter((code) => fs.existsSync(path.join(tessdata, `${code}.traineddata`))).join('+');
}

// One run of the command line: wall and processor time (user and system) in ms, from the shell's
// own timing of the child. `threads` 1 holds its OpenMP threads to one.
function runCommandLine(input, langs, threads) {
  const env = { ...process.env };
  if (threads) env.OMP_THREAD_LIMIT = String(threads);
  const child = spawnSync('bash', ['-c', 'TIMEFORMAT="%3R %3U %3S"; { time tesseract "$@" >/dev/null 2>&1; } 2>&1',
    'bash', input, 'stdout', '-l', langs], { env, encoding: 'utf8' });
  const [real, user, system] = child.stdout.trim().split(/\s+/).map(Number);
  return { wall: real * 1000, cpu: (user + system) * 1000 };
}

// The warm calls run in a process of their own that starts no other: a process that forks has
// its memory write-protected for the child, and the recognitions after it take page faults that
// cost them a tenth more. It reads lines of "<calls> <image path>", as the engine-alone program
// does: an image not asked for just before is recognized once untimed first; then it recognizes
// the image `calls` times and answers with their costs and the text.
async function warmCalls() {
  const ocr = loadOcr();
  const lines = readline.createInterface({ input: process.stdin });
  let first = true;
  let current = null;
  let image = null;
  for await (const line of lines) {
    const [, calls, file] = /^(\d+) (.*)$/.exec(line);
    const answer = { wall: [], cpu: [], text: '' };
    if (file !== current) {
      image = fs.readFileSync(file);
      current = file;
      const start = performance.now();
      await ocr.recognizeText({ image });
      if (first) answer.startup = performance.now() - start;
      first = false;
    }
    for (let call = 0; call < Number(calls); call++) {
      const usage = process.cpuUsage();
      const begun = performance.now();
      const result = await ocr.recognizeText({ image });
      answer.wall.push(performance.now() - begun);
      const used = process.cpuUsage(usage);
      answer.cpu.push((used.user + used.system) / 1000);
      answer.text = result.lines.map((line) => line.text).join(' / ');
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  }
}

// A process that answers "<calls> <image path>" lines with a line of JSON each.
function startAnswering(command, args, env = process.env) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  const answers = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async recognize(file, calls) {
      child.stdin.write(`${calls} ${file}\n`);
      const { value, done } = await answers.next();
      if (done) throw new Error(`${command} ended`);
      const answer = JSON.parse(value);
      if (answer.error) throw new Error(answer.error);
      return answer;
    },
    end() { child.stdin.end(); },
  };
}

// Per round: the command line over the image and over the list, then the engine alone and the
// warm calls, so that the machine's load, which shifts from minute to minute, weighs on all alike.
async function costs(engine, warm, other, image, list, repeat, langs, measureCommandLine) {
  const runs = { single: [], listed: [], singleAll: [], listedAll: [] };
  const rounded = { engineWall: [], engineCpu: [], warmWall: [], warmCpu: [], otherWall: [], otherCpu: [] };
  let text = '';
  for (let i = 0; i < rounds; i++) {
    if (measureCommandLine) {
      runs.single.push(runCommandLine(image.file, langs, 1));
      runs.listed.push(runCommandLine(list, langs, 1));
      if (allThreads) {
        runs.singleAll.push(runCommandLine(image.file, langs, 0));
        runs.listedAll.push(runCommandLine(list, langs, 0));
      }
    }
    // Call by call in turn, so that a spell of a slower machine weighs on every side alike.
    const calls = { engine: { wall: [], cpu: [] }, warm: { wall: [], cpu: [] }, other: { wall: [], cpu: [] } };
    let alone, answer;
    for (let call = 0; call < callsPerRound; call++) {
      alone = await engine.recognize(image.file, 1);
      answer = await warm.recognize(image.file, 1);
      const also = other && await other.recognize(image.file, 1);
      for (const [side, result] of [['engine', alone], ['warm', answer], ['other', also]]) {
        if (!result) continue;
        calls[side].wall.push(...result.wall);
        calls[side].cpu.push(...result.cpu);
      }
    }
    rounded.engineWall.push(median(calls.engine.wall));
    rounded.engineCpu.push(median(calls.engine.cpu));
    rounded.warmWall.push(median(calls.warm.wall));
    rounded.warmCpu.push(median(calls.warm.cpu));
    if (other) {
      rounded.otherWall.push(median(calls.other.wall));
      rounded.otherCpu.push(median(calls.other.cpu));
    }
    text = answer.text;
    // The recognizer drops the blanks that the engine puts between Chinese characters.
    const bare = (lines) => lines.replace(/\s+/g, '');
    if (bare(alone.text) !== bare(answer.text)) text = `DIFFERS from the engine alone: ${text}`;
  }
  const of = (values, key) => (values.length ? median(values.map((r) => r[key])) : NaN);
  const per = (single, listed, key) => Math.max(0, (of(listed, key) - of(single, key)) / (repeat - 1));
  return {
    row: {
      run: of(runs.singleAll, 'wall'),
      recog: per(runs.singleAll, runs.listedAll, 'wall'),
      wall1: per(runs.single, runs.listed, 'wall'),
      cpu1: per(runs.single, runs.listed, 'cpu'),
      engineWall: least(rounded.engineWall),
      engineCpu: least(rounded.engineCpu),
      warmWall: least(rounded.warmWall),
      warmCpu: least(rounded.warmCpu),
      ...(other ? { otherWall: least(rounded.otherWall), otherCpu: least(rounded.otherCpu) } : {}),
    },
    text,
  };
}

async function timing() {
  const environment = Object.keys(process.env).filter((name) => name.startsWith('OMP_'));
  if (environment.length) console.log(`warning: ${environment.join(', ')} set; the figures are not what ships`);
  let version = 'not installed';
  try {
    version = execFileSync('tesseract', ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).split('\n')[0];
  } catch {
    console.log('the `tesseract` command line is missing: apt-get install tesseract-ocr');
  }
  const set = images();
  const langs = languages();
  const load = () => os.loadavg().map((value) => value.toFixed(1)).join(' ');
  console.log(`${set.length} images, ${rounds} rounds of ${callsPerRound} calls, languages ${langs}, ${version}, ` +
    `${os.availableParallelism()} of ${os.cpus().length} cores, host pool ${process.env.UV_THREADPOOL_SIZE ?? 'default'}, ` +
    `load ${load()}`);

  const engine = startAnswering(engineProgram, [], { ...process.env, OCR_LANGUAGES: langs });
  const warm = startAnswering(process.execPath, [self, '--warm']);
  const other = otherAddonDir &&
    startAnswering(process.execPath, [self, '--warm'], { ...process.env, VUMO_ADDON_DIR: otherAddonDir });
  const firstEngine = await engine.recognize(set[0].file, 0);
  const firstWarm = await warm.recognize(set[0].file, 0);
  const firstOther = other && await other.recognize(set[0].file, 0);
  console.log(`first call of the process (engine start): engine alone ${ms(firstEngine.startup)}, ` +
    `recognizeText ${ms(firstWarm.startup)}${other ? `, the other build's ${ms(firstOther.startup)}` : ''}`);
  if (other) console.log(`other: the warm calls of the build in ${otherAddonDir}`);

  const repeat = 11;
  const listDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-ocr-bench-'));
  const width = 24;
  const column = (text, size = 9) => String(text).padStart(size);
  const n = (value) => column(Number.isNaN(value) ? '-' : value.toFixed(0));
  const r = (value) => column(Number.isFinite(value) ? value.toFixed(2) : '-', 7);
  console.log('ms per image; cli: the command line (all threads: whole run, recognition alone; one ' +
    'thread: recognition alone), engine: the engine alone, warm: a warm recognizeText; wall and ' +
    'cpu (user + system) time; ÷eng: warm over engine');
  console.log(`${'image'.padEnd(width)} ${column('cli run')} ${column('cli recog')} ${column('1t wall')} ` +
    `${column('1t cpu')} ${column('eng wall')} ${column('eng cpu')} ${column('warm wall')} ${column('warm cpu')} ` +
    `${other ? `${column('oth wall')} ${column('oth cpu')} ` : ''}` +
    `${column('wall÷eng', 8)} ${column('cpu÷eng', 8)} ${other ? `${column('oth÷eng', 8)} ` : ''}${column('cpu÷1t', 7)}  text`);
  const keys = ['run', 'recog', 'wall1', 'cpu1', 'engineWall', 'engineCpu', 'warmWall', 'warmCpu',
    ...(other ? ['otherWall', 'otherCpu'] : [])];
  const sums = { colour: {}, grey: {}, all: {} };
  for (const sum of Object.values(sums)) for (const key of keys) sum[key] = 0;
  const ratios = (row) => `${column(r(row.warmWall / row.engineWall), 8)} ${column(r(row.warmCpu / row.engineCpu), 8)} ` +
    `${other ? `${column(r(row.otherWall / row.engineWall), 8)} ` : ''}${r(row.warmCpu / row.cpu1)}`;
  const worst = [];
  for (const image of set) {
    const list = path.join(listDir, `${image.name}.txt`);
    fs.writeFileSync(list, `${image.file}\n`.repeat(repeat));
    const { row, text } = await costs(engine, warm, other, image, list, repeat, langs, commandLine && version !== 'not installed');
    for (const sum of [sums[image.grey ? 'grey' : 'colour'], sums.all]) for (const key of keys) sum[key] += row[key];
    worst.push({ name: image.name, ratio: row.warmWall / row.engineWall });
    console.log(`${image.name.padEnd(width)} ${keys.map((key) => n(row[key])).join(' ')} ${ratios(row)}  ${text.slice(0, 48)}`);
  }
  engine.end();
  warm.end();
  if (other) other.end();
  for (const [group, sum] of Object.entries(sums)) {
    console.log(`${`sum, ${group}`.padEnd(width)} ${keys.map((key) => n(sum[key])).join(' ')} ${ratios(sum)}`);
  }
  worst.sort((a, b) => b.ratio - a.ratio);
  console.log(`warm call over the engine alone in wall time, highest: ${worst.slice(0, 5)
    .map(({ name, ratio }) => `${name} ${ratio.toFixed(2)}`).join(', ')}`);
  console.log(`load at the end ${load()}`);
  fs.rmSync(listDir, { recursive: true, force: true });
}

// In a process of its own, so that the baseline is the process's start: 16 calls at once, the
// first time (the engines start) and then `rounds` times more (timed: least and median from the
// first call to the last settled), then idleness.
async function memory() {
  const start = residentKiB();
  const ocr = loadOcr();
  const set = images();
  const burst = () => Promise.all(Array.from({ length: 16 }, (_, i) => ocr.recognizeText({ image: set[i % set.length].bytes })));
  await burst();
  const busy = residentKiB();
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const begun = performance.now();
    await burst();
    times.push(performance.now() - begun);
  }
  console.log(`16 calls at once, warm, from the first call to the last settled: least ${ms(least(times))}, ` +
    `median ${ms(median(times))} over ${rounds}`);
  await new Promise((resolve) => setTimeout(resolve, idleSeconds * 1000));
  const idle = residentKiB();
  console.log(`resident at start ${mib(start)}; after 16 concurrent calls +${mib(busy - start)}; ` +
    `after ${idleSeconds} s idle +${mib(idle - start)} (target: at most +150 MiB)`);
}

if (process.argv.includes('--memory')) {
  await memory();
} else if (process.argv.includes('--warm')) {
  await warmCalls();
} else {
  await timing();
  const child = spawnSync(process.execPath, [self, ...process.argv.slice(2), '--memory'], { stdio: 'inherit' });
  if (child.status !== 0) console.log(`memory run ended with status ${child.status}`);
}
