// A stand-in for the game builder that does what its plan says, so that the
// prepare tests can drive the launcher through every outcome of a builder
// run. The plan is <install>/builder/plan.json:
//
//   { "record": "<file>", "check": [actions], "build": [actions] }
//
// "check" runs for --check-package, "build" otherwise. Without a list for
// its mode the run emits nothing and exits 0. Each run first appends to the
// record file, one "key=value" line each: run (the mode), arg, cwd, env,
// pid, ppid, pgid, stdin, stdout, stderr, fd (what the other descriptors
// point at) and start (the process's start, ms since the epoch). Actions,
// in order:
//
//   {"emit": "text"}            one line: the text and a line feed
//   {"raw": "text"}             the text as it stands
//   {"checked": true}           the "checked" event with the contract's key
//   {"sleep": ms}
//   {"ignoreTerm": true}        SIGTERM is ignored from here on
//   {"grandchild": true}        starts a process ignoring SIGTERM in the
//                               same group; its pid goes to the record
//   {"install": {"from": file, "text": t}}
//                               copies file to <cache>/builds/b2/game and
//                               writes current.json naming it with the
//                               contract's key and its size (or the text t)
//   {"copy": {"from": a, "to": b}}
//                               copies a file (to see it as the run began)
//   {"replace": {"path": p, "text": t, "mode": m}}
//                               puts a new file in place of p (a link too)
//   {"touch": file}             creates the file (a test waits for it)
//   {"waitFor": file}           waits until the file exists
//   {"progress": {"perSecond": n, "seconds": s}}
//                               progress events at that rate
//   {"stamp": "name"}           records "stamp=name <ms since the epoch>"
//   {"exit": n}                 exits with status n
//   {"signal": "SIGKILL"}       dies by the signal
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const argv = process.argv.slice(2);
const option = (name) => {
  const at = argv.indexOf(name);
  return at >= 0 && at + 1 < argv.length ? argv[at + 1] : '';
};
const install = option('--install');
const cache = option('--cache');
const mode = argv.includes('--check-package') ? 'check' : 'build';
const plan = JSON.parse(fs.readFileSync(path.join(install, 'builder', 'plan.json'), 'utf8'));

// One "key=value" line per item; a backslash or line feed in a value is
// written as \\ or \n, so every record line stays one line.
function record(items) {
  if (!plan.record) return;
  const escape = (value) => String(value).replace(/\\/g, '\\\\').replace(/\n/g, '\\n');
  fs.appendFileSync(plan.record, items.map(([key, value]) => key + '=' + escape(value) + '\n').join(''));
}

function link(fd) {
  try {
    return fs.readlinkSync('/proc/self/fd/' + fd);
  } catch {
    return '';
  }
}

const stat = fs.readFileSync('/proc/self/stat', 'utf8');
const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
record([
  ['run', mode],
  ...[process.argv0, ...process.argv.slice(1)].map((arg) => ['arg', arg]),
  ['cwd', process.cwd()],
  ...Object.entries(process.env).map(([name, value]) => ['env', name + '=' + value]),
  ['pid', process.pid],
  ['ppid', fields[1]],
  ['pgid', fields[2]],
  ['stdin', link(0)],
  ['stdout', link(1)],
  ['stderr', link(2)],
  ...fs
    .readdirSync('/proc/self/fd')
    .filter((fd) => Number(fd) > 2)
    .map((fd) => ['fd', link(fd)]),
  ['start', performance.timeOrigin.toFixed(3)],
]);

const contractKey = () => {
  const text = fs.readFileSync(path.join(install, 'builder', 'contract.json'), 'utf8');
  return JSON.parse(text).buildKey;
};

function installGame(request) {
  const exe = path.join(cache, 'builds', 'b2', 'game');
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.copyFileSync(request.from, exe);
  fs.chmodSync(exe, 0o755);
  const entry = { buildKey: contractKey(), exe: 'builds/b2/game', exeBytes: fs.statSync(exe).size };
  const text = request.text !== undefined ? request.text : JSON.stringify(entry) + '\n';
  fs.writeFileSync(path.join(cache, 'current.json'), text);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Writes synchronously, so that nothing is lost when the run ends abruptly.
const say = (text) => fs.writeSync(1, text);

async function run(actions) {
  for (const action of actions) {
    if (action.emit !== undefined) say(action.emit + '\n');
    else if (action.raw !== undefined) say(action.raw);
    else if (action.checked) say(JSON.stringify({ ev: 'checked', buildKey: contractKey() }) + '\n');
    else if (action.sleep !== undefined) await sleep(action.sleep);
    else if (action.ignoreTerm) process.on('SIGTERM', () => {});
    else if (action.grandchild) {
      const child = spawn('sh', ['-c', "trap '' TERM; exec sleep 600"], { stdio: 'ignore' });
      child.unref();
      record([['grandchild', child.pid]]);
    } else if (action.install) installGame(action.install);
    else if (action.copy) fs.copyFileSync(action.copy.from, action.copy.to);
    else if (action.replace) {
      fs.rmSync(action.replace.path, { force: true });
      fs.writeFileSync(action.replace.path, action.replace.text, { mode: action.replace.mode });
    } else if (action.touch) fs.writeFileSync(action.touch, '');
    else if (action.waitFor) {
      while (!fs.existsSync(action.waitFor)) await sleep(20);
    } else if (action.progress) {
      const { perSecond, seconds } = action.progress;
      const count = perSecond * seconds;
      const begin = Date.now();
      for (let i = 0; i < count; ++i) {
        const frac = (i / count).toFixed(4);
        say(`{"ev":"progress","frac":${frac},"eta":${((count - i) / perSecond).toFixed(1)}}\n`);
        const due = begin + ((i + 1) * 1000) / perSecond;
        const wait = due - Date.now();
        if (wait > 0) await sleep(wait);
      }
    } else if (action.stamp) {
      const now = performance.timeOrigin + performance.now();
      record([['stamp', action.stamp + ' ' + now.toFixed(3)]]);
    } else if (action.exit !== undefined) process.exit(action.exit);
    else if (action.signal) process.kill(process.pid, action.signal);
  }
  process.exit(0);
}

run(plan[mode] || []);
