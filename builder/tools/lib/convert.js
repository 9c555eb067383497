// Turns the three code modules into the game's data files: each module is cut
// into 1 MiB chunks, a pool of worker threads compresses them, and
// the main thread appends the results to data/<module>.pak in chunk order
// while it reports progress from the bytes done and the measured rate.
//
// The workers are sized to the work and the machine: no more than the
// processors the builder may run on, than pay for their start (see
// WORKER_START_CHUNKS), and than the memory allows (each worker is a node
// isolate of about 10 MiB).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const zlib = require('node:zlib');
const { Worker } = require('node:worker_threads');

const CHUNK_BYTES = 1 << 20;
const PROGRESS_EVERY_MS = 100;

// The chunks' buffers live outside the JavaScript heap, and what a thread
// drops of them is freed only at its isolate's next full collection, which
// they hardly bring on: on a disc of 200 MiB of modules they piled up to
// about 100 MiB. So the main thread collects after every COLLECT_EVERY_BYTES
// it has written, and each worker (whose isolate is made after this, with
// the same flags) after every WORKER_COLLECT_EVERY_BYTES it has read.
const COLLECT_EVERY_BYTES = 16 << 20;
const WORKER_COLLECT_EVERY_BYTES = 4 << 20;
v8.setFlagsFromString('--expose-gc');
const collect = vm.runInNewContext('gc');

const CGROUP_ROOT = '/sys/fs/cgroup';

// The processors a cgroup v2 CPU limit grants: cpu.max holds "<quota>
// <period>" in microseconds, or "max <period>" without a limit. Every cgroup
// from the process's own up to the root can set one; the lowest counts.
// Infinity when none is set or none can be read.
function cgroupProcessors() {
  let group;
  try {
    const line = fs
      .readFileSync('/proc/self/cgroup', 'utf8')
      .split('\n')
      .find((l) => l.startsWith('0::'));
    if (!line) return Infinity;
    group = path.posix.join(CGROUP_ROOT, line.slice(3));
  } catch {
    return Infinity;
  }
  let limit = Infinity;
  for (let dir = group; dir === CGROUP_ROOT || dir.startsWith(`${CGROUP_ROOT}/`); dir = path.posix.dirname(dir)) {
    let fields;
    try {
      fields = fs.readFileSync(path.posix.join(dir, 'cpu.max'), 'utf8').trim().split(/\s+/);
    } catch {
      continue;
    }
    const quota = Number(fields[0]);
    const period = Number(fields[1]);
    if (fields[0] !== 'max' && quota > 0 && period > 0) limit = Math.min(limit, Math.max(1, Math.ceil(quota / period)));
  }
  return limit;
}

// The processors the builder may run on: the affinity mask (which
// os.availableParallelism counts) and a cgroup CPU limit.
function usableProcessors() {
  return Math.max(1, Math.min(os.availableParallelism(), cgroupProcessors()));
}

// Starting a worker takes the main thread about as long as compressing 1.3
// chunks takes a worker. With k workers a build then takes about
// k * start + chunks * chunk time / k, which is least at
// k = sqrt(chunks / WORKER_START_CHUNKS): 6 for the 41 chunks of the demo
// disc, within a few per cent of the fastest count on 2 to 15 processors.
const WORKER_START_CHUNKS = 1.3;
// What one worker adds to the builder's peak, and what the main thread's
// buffers of results in flight add beyond what it holds now (measured on
// the demo disc's modules); the builder keeps its peak under PEAK_MIB and
// takes at most half of the memory still available.
const WORKER_MIB = 10;
const RESULTS_MIB = 40;
const PEAK_MIB = 180;

function memoryWorkers() {
  const mib = 1 << 20;
  const available = (process.availableMemory ? process.availableMemory() : os.freemem()) / mib;
  const room = Math.min(PEAK_MIB - process.memoryUsage.rss() / mib, available / 2);
  return Math.floor((room - RESULTS_MIB) / WORKER_MIB);
}

// jobs is an upper bound, as the launcher passes it.
function workerCountFor(modules, jobs) {
  const chunks = modules.reduce((sum, m) => sum + Math.ceil(m.size / CHUNK_BYTES), 0);
  const worthStarting = Math.round(Math.sqrt(chunks / WORKER_START_CHUNKS));
  return Math.max(1, Math.min(jobs, usableProcessors(), worthStarting, memoryWorkers()));
}

function planChunks(modules) {
  const tasks = [];
  modules.forEach((module, moduleIndex) => {
    for (let offset = 0; offset < module.size; offset += CHUNK_BYTES) {
      tasks.push({
        seq: tasks.length,
        moduleIndex,
        file: module.file,
        offset,
        length: Math.min(CHUNK_BYTES, module.size - offset),
      });
    }
  });
  return tasks;
}

// onProgress(bytesDone, totalBytes, elapsedSeconds). Answers, per module,
// { name, pak, bytes, rawBytes, crc32, chunks } (chunks: how many).
function convertModules(modules, dataDir, jobs, onProgress) {
  const tasks = planChunks(modules);
  const totalBytes = modules.reduce((sum, m) => sum + m.size, 0);
  const outputs = modules.map((m) => {
    const pak = m.name.replace(/\.RMX$/, '.pak');
    return {
      name: m.name,
      pak,
      fd: fs.openSync(path.join(dataDir, pak), 'w', 0o644),
      bytes: 0,
      rawBytes: 0,
      crc32: 0,
      chunks: 0,
    };
  });
  const closeAll = () => {
    for (const out of outputs)
      if (out.fd !== null) {
        fs.closeSync(out.fd);
        out.fd = null;
      }
  };
  const workerCount = workerCountFor(modules, jobs);
  const started = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - started) / 1e9;

  return new Promise((resolve, reject) => {
    let next = 0; // next task to hand out
    let written = 0; // tasks written, in order
    let bytesDone = 0;
    let sinceCollect = 0;
    let lastReport = -Infinity;
    let finished = false;
    const pending = new Map();
    const workers = [];

    const finish = (error) => {
      if (finished) return;
      finished = true;
      for (const worker of workers) worker.terminate();
      try {
        for (const out of outputs) if (out.fd !== null) fs.fsyncSync(out.fd);
      } catch (syncError) {
        error = error || syncError;
      }
      closeAll();
      if (error) reject(error);
      else resolve(outputs.map(({ fd, ...rest }) => rest));
    };

    const writeReady = () => {
      while (pending.has(written)) {
        const result = pending.get(written);
        pending.delete(written);
        const task = tasks[written];
        const out = outputs[task.moduleIndex];
        const packed = Buffer.from(result.packed.buffer, result.packed.byteOffset, result.packed.byteLength);
        fs.writeFileSync(out.fd, packed);
        out.crc32 = zlib.crc32(packed, out.crc32);
        out.bytes += packed.length;
        out.rawBytes += task.length;
        out.chunks += 1;
        bytesDone += task.length;
        sinceCollect += packed.length;
        written += 1;
      }
      if (sinceCollect >= COLLECT_EVERY_BYTES) {
        sinceCollect = 0;
        collect();
      }
      const now = elapsed();
      if (now - lastReport >= PROGRESS_EVERY_MS / 1000 || written === tasks.length) {
        lastReport = now;
        onProgress(bytesDone, totalBytes, now);
      }
    };

    const handOut = (worker) => {
      if (next < tasks.length) {
        const { seq, file, offset, length } = tasks[next++];
        worker.postMessage({ seq, file, offset, length });
      }
    };

    for (let i = 0; i < workerCount; i += 1) {
      const worker = new Worker(path.join(__dirname, 'convert-worker.js'), {
        workerData: { collectEveryBytes: WORKER_COLLECT_EVERY_BYTES },
      });
      workers.push(worker);
      worker.on('message', (result) => {
        if (finished) return;
        if (result.error) {
          const error = new Error(result.error);
          if (result.shortRead) error.changedModule = modules[tasks[result.seq].moduleIndex].name;
          return finish(error);
        }
        pending.set(result.seq, result);
        try {
          writeReady();
        } catch (error) {
          return finish(error);
        }
        if (written === tasks.length) return finish();
        handOut(worker);
      });
      worker.on('error', (error) => finish(error));
      // Two tasks in flight per worker keep it busy while the main thread writes.
      handOut(worker);
      handOut(worker);
    }
    if (tasks.length === 0) finish();
  });
}

module.exports = { convertModules, workerCountFor };
