// current.json, the record of the current build that the launcher reads, and
// the builds/ folder it points into. The record is replaced through a
// temporary file, fsync and rename, so a reader sees the old record or the
// new one and never a torn one. Only the current and the previous build are
// kept.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const RECORD_NAME = 'current.json';

// The parsed record, or null when it is missing or not a JSON object.
function readRecord(cacheDir) {
  try {
    const record = JSON.parse(fs.readFileSync(path.join(cacheDir, RECORD_NAME), 'utf8'));
    return record && typeof record === 'object' && !Array.isArray(record) ? record : null;
  } catch {
    return null;
  }
}

// "builds/<name>" of a record's executable, or "" when it names none.
function buildFolderOf(record) {
  const match = record && typeof record.exe === 'string' ? /^builds\/([^/\\:]+)\/[^\\:]+$/.exec(record.exe) : null;
  return match && !match[1].startsWith('.') && !record.exe.includes('..') ? `builds/${match[1]}` : '';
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

// Writes the file whole and flushes it to disk before it is closed.
function writeSynced(file, bytes, mode) {
  const fd = fs.openSync(file, 'w', mode);
  try {
    fs.writeFileSync(fd, bytes);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function writeRecord(cacheDir, record) {
  const target = path.join(cacheDir, RECORD_NAME);
  const temporary = path.join(cacheDir, `.${RECORD_NAME}.${process.pid}.tmp`);
  // Members in the record's order; exeBytes is a bare number, everything else a string.
  const text = `${JSON.stringify(record, null, 2)}\n`;
  try {
    writeSynced(temporary, text, 0o644);
    fs.renameSync(temporary, target);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
  syncPath(cacheDir);
}

// Removes every entry of builds/ but the two named folders (also what a
// stopped build left behind).
function pruneBuilds(cacheDir, keep) {
  const buildsDir = path.join(cacheDir, 'builds');
  for (const name of fs.readdirSync(buildsDir)) {
    if (!keep.includes(`builds/${name}`)) fs.rmSync(path.join(buildsDir, name), { recursive: true, force: true });
  }
}

module.exports = { readRecord, buildFolderOf, writeRecord, pruneBuilds, syncPath, writeSynced };
