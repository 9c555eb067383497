// One worker of the conversion: reads a chunk of a code module, hashes it and
// compresses it, and hands the result back to the main thread, which writes
// the chunks in order.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const zlib = require('node:zlib');
const { parentPort } = require('node:worker_threads');

const descriptors = new Map();

function descriptorOf(file) {
  let fd = descriptors.get(file);
  if (fd === undefined) {
    fd = fs.openSync(file, 'r');
    descriptors.set(file, fd);
  }
  return fd;
}

parentPort.on('message', (task) => {
  try {
    const raw = Buffer.allocUnsafe(task.length);
    const got = fs.readSync(descriptorOf(task.file), raw, 0, task.length, task.offset);
    if (got !== task.length) throw new Error(`${task.file}: short read at ${task.offset} (${got} of ${task.length} bytes)`);
    const sha256 = crypto.createHash('sha256').update(raw).digest('hex');
    const packed = zlib.deflateRawSync(raw, { level: 6 });
    parentPort.postMessage({ seq: task.seq, sha256, packed });
  } catch (error) {
    parentPort.postMessage({ seq: task.seq, error: error.message });
  }
});
