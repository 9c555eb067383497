// One worker of the conversion: reads a chunk of a code module, compresses
// it, and hands the result back to the main thread, which writes
// the chunks in order.
'use strict';

const fs = require('node:fs');
const vm = require('node:vm');
const zlib = require('node:zlib');
const { parentPort, workerData } = require('node:worker_threads');

// The main thread exposed the collector before it made this isolate (see
// convert.js): the buffers each chunk drops are collected every so often.
const collect = vm.runInNewContext('gc');
let sinceCollect = 0;

// The fastest level: the same raw deflate format, at a few per cent more
// bytes than the default level and about two and a half times the speed.
const LEVEL = 1;

class ShortRead extends Error {}

// One read buffer for every chunk: a buffer a chunk would drop is freed
// only at the isolate's next full collection, so fresh ones would pile up
// to tens of MiB per worker.
let readBuffer = Buffer.alloc(0);

// Opened per chunk, so that a worker stopped at any moment holds nothing.
// A module that ends early was cut while the build ran.
function readChunk(task) {
  if (readBuffer.length < task.length) readBuffer = Buffer.allocUnsafeSlow(task.length);
  const raw = readBuffer.subarray(0, task.length);
  const fd = fs.openSync(task.file, 'r');
  try {
    let got = 0;
    for (let n; got < task.length; got += n) {
      n = fs.readSync(fd, raw, got, task.length - got, task.offset + got);
      if (n === 0)
        throw new ShortRead(`${task.file}: ends at ${task.offset + got}, short of ${task.offset + task.length} bytes`);
    }
  } finally {
    fs.closeSync(fd);
  }
  return raw;
}

parentPort.on('message', (task) => {
  try {
    const raw = readChunk(task);
    const packed = zlib.deflateRawSync(raw, { level: LEVEL });
    // Handed over rather than copied when the result owns its memory whole.
    const whole = packed.byteOffset === 0 && packed.byteLength === packed.buffer.byteLength;
    parentPort.postMessage({ seq: task.seq, packed }, whole ? [packed.buffer] : []);
    sinceCollect += task.length;
    if (sinceCollect >= workerData.collectEveryBytes) {
      sinceCollect = 0;
      collect();
    }
  } catch (error) {
    parentPort.postMessage({ seq: task.seq, error: error.message, shortRead: error instanceof ShortRead });
  }
});
