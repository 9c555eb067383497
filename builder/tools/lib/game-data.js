// The game's data index, data/index.txt, which the game reads at every start:
// a format line, one "name value" pair a line, the data files with their
// sizes and CRC-32, and a last line with the CRC-32 of everything before it.
// The builder writes it, and checks a build's data against it the way the
// game does before it reuses that build.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { openRegularFile, readRegularFile } = require('./files');

const FORMAT_LINE = 'brindlecast-game-data 1';
// A real index is a few hundred bytes.
const INDEX_MAX_BYTES = 1 << 20;

function hex32(value) {
  return value.toString(16).padStart(8, '0');
}

function indexText(fields, files) {
  let text = `${FORMAT_LINE}\n`;
  for (const [name, value] of Object.entries(fields)) text += `${name} ${value}\n`;
  for (const f of files) text += `file ${f.pak} ${f.bytes} ${hex32(f.crc32)} ${f.rawBytes} ${f.chunks}\n`;
  return `${text}check ${hex32(zlib.crc32(text))}\n`;
}

// The lines of the index before its check line, or null when the index is
// missing, not a regular file of a sane size, fails its check line or is
// not in the game's format.
function indexLines(dataDir) {
  let text;
  try {
    text = readRegularFile(path.join(dataDir, 'index.txt'), INDEX_MAX_BYTES).toString('latin1');
  } catch {
    return null;
  }
  const checkAt = text.lastIndexOf('check ');
  const check = /^check ([0-9a-f]{8})\n$/.exec(text.slice(checkAt));
  if (checkAt < 0 || !check) return null;
  if (zlib.crc32(Buffer.from(text.slice(0, checkAt), 'latin1')) !== parseInt(check[1], 16)) return null;
  const lines = text.slice(0, checkAt).split('\n');
  return lines[0] === FORMAT_LINE ? lines.slice(1) : null;
}

// The "name value" fields of the index in dataDir (its file lines aside),
// or {} when there is no index the game would read.
function indexFields(dataDir) {
  const fields = {};
  for (const line of indexLines(dataDir) || []) {
    const space = line.indexOf(' ');
    if (space > 0 && !line.startsWith('file ')) fields[line.slice(0, space)] = line.slice(space + 1);
  }
  return fields;
}

// The build folder's name that the index in dataDir records, or "".
function indexedBuildId(dataDir) {
  return indexFields(dataDir).buildId || '';
}

// The data files the index lists as { name, bytes, crc32 }, or null when
// there is no index the game would read.
function readIndex(dataDir) {
  const lines = indexLines(dataDir);
  if (!lines) return null;
  const files = [];
  for (const line of lines) {
    const words = line.split(/\s+/);
    if (words[0] !== 'file') continue;
    const [, name, bytes, crc] = words;
    if (words.length < 4 || name.includes('/') || !/^[0-9]+$/.test(bytes) || !/^[0-9a-f]{8}$/.test(crc)) return null;
    files.push({ name, bytes: Number(bytes), crc32: parseInt(crc, 16) });
  }
  return files.length ? files : null;
}

// Whether the file is a regular file of the expected size and CRC-32; one
// of another size is not read at all, and one that grows is read no further.
function fileMatches(file, expected) {
  let opened;
  try {
    opened = openRegularFile(file);
  } catch {
    return false;
  }
  try {
    if (opened.size !== expected.bytes) return false;
    const buffer = Buffer.allocUnsafe(1 << 20);
    let bytes = 0;
    let crc = 0;
    for (let got; bytes <= expected.bytes && (got = fs.readSync(opened.fd, buffer, 0, buffer.length, null)) > 0;) {
      crc = zlib.crc32(buffer.subarray(0, got), crc);
      bytes += got;
    }
    return bytes === expected.bytes && crc === expected.crc32;
  } catch {
    return false;
  } finally {
    fs.closeSync(opened.fd);
  }
}

// Whether the game would accept the data in dataDir: every file the index
// lists has the size and CRC-32 it records.
function dataIsSound(dataDir) {
  const files = readIndex(dataDir);
  return files !== null && files.every((f) => fileMatches(path.join(dataDir, f.name), f));
}

module.exports = { indexText, dataIsSound, indexFields, indexedBuildId };
