// One worker of the conversion: reads a chunk of a code module, compresses
// it, and hands the result back to the main thread, which writes
// the chunks in order.
'use strict';

const fs = require('node:fs');
const zlib = require('node:zlib');
const { parentPort } = require('node:worker_threads');

// Opened per chunk, so that a worker stopped at any moment holds nothing.
function readChunk(task) {
  const raw = Buffer.allocUnsafe(task.length);
  const fd = fs.openSync(task.file, 'r');
  try {
    const got = fs.readSync(fd, raw, 0, task.length, task.offset);
    if (got !== task.length) throw new Error(`${task.file}: short read at ${task.offset} (${got} of ${task.length} bytes)`);
  } finally {
    fs.closeSync(fd);
  }
  return raw;
}

parentPort.on('message', (task) => {
  try {
    const raw = readChunk(task);
    const packed = zlib.deflateRawSync(raw, { level: 6 });
    parentPort.postMessage({ seq: task.seq, packed });
  } catch (error) {
    parentPort.postMessage({ seq: task.seq, error: error.message });
  }
});
