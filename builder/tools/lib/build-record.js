// current.json, the record of the current build that the launcher reads, and
// the builds/ folder it points into. The record is replaced through a
// temporary file, fsync and rename, so a reader sees the old record or the
// new one and never a torn one. Only the current and the previous build are
// kept.
//
// builds/ may be a link to a folder elsewhere (a player who moved the big
// folder to another drive): it is used as it is, as the place the player
// chose. Whatever else lives there is the player's, so the builder removes
// only the folders it made itself, found by their names, and never follows a
// link while removing.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const RECORD_NAME = 'current.json';
// Build folders are named <yyyymmdd>-<hhmmss>-<inputs digest>[-<n>];
// unfinished ones are fs.mkdtempSync's ".staging-" and six characters.
const BUILD_NAME = /^[0-9]{8}-[0-9]{6}-[0-9a-f]{8}(?:-[0-9]+)?$/;
const STAGING_NAME = /^\.staging-[A-Za-z0-9]{6}$/;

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

// Removes the real folders in buildsDir whose names pass the test. A link
// is never a folder the builder made, whatever its name; rmSync removes
// links inside a folder without following them.
function removeOwnFolders(buildsDir, test) {
  let entries;
  try {
    entries = fs.readdirSync(buildsDir, { withFileTypes: true });
  } catch (error) {
    if (error.code === 'ENOENT') return;
    throw error;
  }
  for (const entry of entries) {
    if (!entry.isDirectory() || !test(entry.name)) continue;
    fs.rmSync(path.join(buildsDir, entry.name), { recursive: true, force: true });
  }
}

// Removes the unfinished build folders that a killed build left behind.
function removeStaging(buildsDir) {
  removeOwnFolders(buildsDir, (name) => STAGING_NAME.test(name));
}

// Removes every build folder but the two named ones ("builds/<name>").
function pruneBuilds(cacheDir, keep) {
  removeOwnFolders(path.join(cacheDir, 'builds'), (name) => BUILD_NAME.test(name) && !keep.includes(`builds/${name}`));
}

module.exports = { readRecord, buildFolderOf, writeRecord, removeStaging, pruneBuilds, syncPath, writeSynced };
