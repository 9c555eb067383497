// Reading back what the builder wrote, and writing it so that it survives a
// power cut.
//
// current.json and the builds lie in folders the player can change: a FIFO
// or a device under one of their names must neither stop the builder nor
// fill its memory. So they are opened without waiting (O_NONBLOCK) and read
// only when they are regular files, up to a size cap, as the launcher reads.
//
// A file is written whole and flushed before it gets its final name, and a
// folder's entries are flushed after something is made or renamed in it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { O_RDONLY, O_NONBLOCK, O_NOCTTY } = fs.constants;

// An error with a code, as the file system's own errors carry one.
function refusal(file, what, code) {
  const error = new Error(`${file} ${what}`);
  error.code = code;
  return error;
}

// Opens a file for reading without waiting for a FIFO's writer or taking a
// terminal. Answers { fd, size } for a regular file (links followed); throws
// the open's error, or EINVAL for anything else.
function openRegularFile(file) {
  const fd = fs.openSync(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  try {
    const info = fs.fstatSync(fd);
    if (info.isFile()) return { fd, size: info.size };
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
  fs.closeSync(fd);
  throw refusal(file, 'is not a regular file', 'EINVAL');
}

// The whole of a regular file of at most maxBytes, as a Buffer. Throws for a
// missing file (ENOENT), anything but a regular file, and a file larger than
// maxBytes or growing past it while it is read (EFBIG).
function readRegularFile(file, maxBytes) {
  const { fd, size } = openRegularFile(file);
  try {
    if (size > maxBytes) throw refusal(file, `is larger than ${maxBytes} bytes`, 'EFBIG');
    // One byte to spare: a file as long as it said ends after one read.
    let buffer = Buffer.allocUnsafe(size + 1);
    let filled = 0;
    for (;;) {
      if (filled === buffer.length) {
        if (filled > maxBytes) throw refusal(file, `is larger than ${maxBytes} bytes`, 'EFBIG');
        const grown = Buffer.allocUnsafe(Math.min(maxBytes + 1, 2 * filled));
        buffer.copy(grown, 0, 0, filled);
        buffer = grown;
      }
      const got = fs.readSync(fd, buffer, filled, buffer.length - filled, null);
      if (got === 0) return buffer.subarray(0, filled);
      filled += got;
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Flushes a file's bytes, or a folder's entries, to disk.
function syncPath(file) {
  const fd = fs.openSync(file, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Writes a new file whole and flushes it to disk before it is closed. The
// file must not exist yet, so nothing already under its name (a link, say)
// is written through.
function writeSynced(file, bytes, mode) {
  const fd = fs.openSync(file, 'wx', mode);
  try {
    fs.writeFileSync(fd, bytes);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Makes a folder and whatever parents it lacks, each one flushed into its
// parent's entries as soon as it is made. Existing ones (links to folders
// too) are used as they are.
function makeFolderSynced(folder) {
  const missing = [];
  for (let dir = path.resolve(folder); ; dir = path.dirname(dir)) {
    try {
      fs.statSync(dir);
      break;
    } catch (error) {
      if (error.code !== 'ENOENT' || dir === path.dirname(dir)) throw error;
      missing.push(dir);
    }
  }
  for (const dir of missing.reverse()) {
    fs.mkdirSync(dir);
    syncPath(path.dirname(dir));
  }
}

module.exports = { openRegularFile, readRegularFile, syncPath, writeSynced, makeFolderSynced };
