// current.json, the record of the current build that the launcher reads, and
// the builds/ folder it points into. The record is replaced through a
// temporary file, fsync and rename, then the folder is flushed, so a reader
// sees the old record or the new one and never a torn one, also after a
// power cut. Only the current and the previous build are kept.
//
// builds/ may be a link to a folder elsewhere (a player who moved the big
// folder to another drive): it is used as it is, as the place the player
// chose. Whatever else lives there is the player's, so the builder removes
// only folders that carry its own mark (a name is not enough: a player's
// folder may look like one), and never follows a link while removing.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { readRegularFile, writeSynced, syncPath } = require('./files');
const { indexedBuildId } = require('./game-data');

const RECORD_NAME = 'current.json';
// As much as the launcher reads of it; a real record is a few hundred bytes.
const RECORD_MAX_BYTES = 1 << 20;
// The temporary files of writeRecord, with the writer's process id.
const RECORD_TEMPORARY = /^\.current\.json\.[0-9]+\.tmp$/;
// Build folders are named <yyyymmdd>-<hhmmss>-<inputs digest>[-<n>];
// unfinished ones are fs.mkdtempSync's ".staging-" and six characters.
const BUILD_NAME = /^([0-9]{8}-[0-9]{6})-[0-9a-f]{8}(?:-([0-9]+))?$/;
const STAGING_NAME = /^\.staging-[A-Za-z0-9]{6}$/;
// The mark the builder puts into each folder it makes in builds/, before
// anything else goes in. Builds of older packages carry their index instead,
// which names the build's folder.
const MARK_NAME = '.brindlecast-build';
const MARK_TEXT =
  "Brindlecast's game builder made this folder. It removes the folder itself when the game no longer needs it.\n";

// What is under the record's name: { found, record }. found is false only
// when nothing is there; record is the parsed object, or null when what is
// there is no record the builder can read whole (not a regular file, too
// large, not JSON, not an object).
function readRecord(cacheDir) {
  let text;
  try {
    text = readRegularFile(path.join(cacheDir, RECORD_NAME), RECORD_MAX_BYTES).toString('utf8');
  } catch (error) {
    return { found: error.code !== 'ENOENT', record: null };
  }
  try {
    const record = JSON.parse(text);
    if (record && typeof record === 'object' && !Array.isArray(record)) return { found: true, record };
  } catch {
    // Not JSON: a record cut short, say.
  }
  return { found: true, record: null };
}

// "builds/<name>" of a record's executable, or "" when it names none.
function buildFolderOf(record) {
  const match = record && typeof record.exe === 'string' ? /^builds\/([^/\\:]+)\/[^\\:]+$/.exec(record.exe) : null;
  return match && !match[1].startsWith('.') && !record.exe.includes('..') ? `builds/${match[1]}` : '';
}

function isRegularFileOfSize(file, test) {
  try {
    const info = fs.statSync(file);
    return info.isFile() && test(info.size);
  } catch {
    return false;
  }
}

// "builds/<name>" of a build folder the builder may keep as previous, or "".
function ownFolderName(value) {
  const match = typeof value === 'string' ? /^builds\/([^/]+)$/.exec(value) : null;
  return match && BUILD_NAME.test(match[1]) ? value : '';
}

// Newest first, by the time in the name and then its number.
function newerFirst(a, b) {
  const [, timeA, nA] = BUILD_NAME.exec(a);
  const [, timeB, nB] = BUILD_NAME.exec(b);
  if (timeA !== timeB) return timeA < timeB ? 1 : -1;
  return Number(nB || 1) - Number(nA || 1);
}

// The build to keep as the new build's previous, as "builds/<name>", or ""
// when there is none: the newest build the launcher can still fall back on.
// That is the record's build when its executable has the recorded size,
// else the record's previous build when its executable is there, else (also
// without a record) the newest other build of the builder's own whose
// executable is there. A record's build that is gone, or that the launcher
// refused (its size recorded as 0), is never chosen, nor the build named by
// except (one that is about to become current).
function previousBuild(cacheDir, record, gameName, except = '') {
  const current = buildFolderOf(record);
  if (
    current &&
    current !== except &&
    typeof record.exeBytes === 'number' &&
    isRegularFileOfSize(path.join(cacheDir, record.exe), (size) => size > 0 && size === record.exeBytes)
  )
    return current;
  const exeName = current ? path.basename(record.exe) : gameName;
  const previous = ownFolderName(record && record.previous);
  if (
    previous &&
    previous !== except &&
    isRegularFileOfSize(path.join(cacheDir, previous, exeName), (size) => size > 0)
  )
    return previous;
  const buildsDir = path.join(cacheDir, 'builds');
  const newest = ownFolders(buildsDir, BUILD_NAME)
    .filter((name) => `builds/${name}` !== current && `builds/${name}` !== except)
    .sort(newerFirst)
    .find((name) => isRegularFileOfSize(path.join(buildsDir, name, gameName), (size) => size > 0));
  return newest ? `builds/${newest}` : '';
}

// The finished builds of the builder's own in builds/, as "builds/<name>":
// the record's previous build first, then the others, newest first.
function keptBuilds(cacheDir, record) {
  const previous = ownFolderName(record && record.previous);
  const names = ownFolders(path.join(cacheDir, 'builds'), BUILD_NAME)
    .sort(newerFirst)
    .map((name) => `builds/${name}`);
  return names.includes(previous) ? [previous, ...names.filter((name) => name !== previous)] : names;
}

// Removes what a stopped build may have left beside the record: its
// temporary files (links among them are removed, not followed).
function removeRecordTemporaries(cacheDir) {
  for (const entry of fs.readdirSync(cacheDir, { withFileTypes: true })) {
    if (!entry.isDirectory() && RECORD_TEMPORARY.test(entry.name)) fs.rmSync(path.join(cacheDir, entry.name));
  }
}

function writeRecord(cacheDir, record) {
  const target = path.join(cacheDir, RECORD_NAME);
  const temporary = path.join(cacheDir, `.${RECORD_NAME}.${process.pid}.tmp`);
  // Members in the record's order; exeBytes is a bare number, everything else a string.
  const text = `${JSON.stringify(record, null, 2)}\n`;
  try {
    fs.rmSync(temporary, { force: true });
    writeSynced(temporary, text, 0o644);
    fs.renameSync(temporary, target);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
  syncPath(cacheDir);
}

// Marks a folder the builder has just made in builds/ as its own.
function markOwnFolder(folder) {
  writeSynced(path.join(folder, MARK_NAME), MARK_TEXT, 0o644);
}

function carriesMark(folder) {
  try {
    return readRegularFile(path.join(folder, MARK_NAME), MARK_TEXT.length).toString('utf8') === MARK_TEXT;
  } catch {
    return false;
  }
}

// The names of the real folders in buildsDir whose names match and that
// carry the builder's mark (or, for a finished build, its index). A link is
// never a folder the builder made, whatever its name and wherever it leads.
function ownFolders(buildsDir, names) {
  let entries;
  try {
    entries = fs.readdirSync(buildsDir, { withFileTypes: true });
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
  return entries
    .filter((entry) => entry.isDirectory() && names.test(entry.name))
    .map((entry) => entry.name)
    .filter((name) => {
      const folder = path.join(buildsDir, name);
      return carriesMark(folder) || (BUILD_NAME.test(name) && indexedBuildId(path.join(folder, 'data')) === name);
    });
}

// rmSync removes links inside a folder without following them.
function removeFolders(buildsDir, names) {
  for (const name of names) fs.rmSync(path.join(buildsDir, name), { recursive: true, force: true });
}

// Removes the unfinished build folders that a killed build left behind.
function removeStaging(buildsDir) {
  removeFolders(buildsDir, ownFolders(buildsDir, STAGING_NAME));
}

// Removes every build folder of the builder's own but the named ones
// ("builds/<name>").
function pruneBuilds(cacheDir, keep) {
  const buildsDir = path.join(cacheDir, 'builds');
  removeFolders(
    buildsDir,
    ownFolders(buildsDir, BUILD_NAME).filter((name) => !keep.includes(`builds/${name}`)),
  );
}

module.exports = {
  readRecord,
  buildFolderOf,
  previousBuild,
  keptBuilds,
  writeRecord,
  removeRecordTemporaries,
  markOwnFolder,
  removeStaging,
  pruneBuilds,
};
