#!/usr/bin/env node
// The game builder. The launcher runs it with the package's own node:
//
//   player-build.js --install <package> --cache <game cache> --json
//                   [--check-package] [--jobs N] [--force]
//
// Check mode verifies the builder's files against builder/manifest.sha256 and
// answers the package's build key. Build mode checks the files the launcher
// extracted into <cache>/work/extract, converts the code modules on --jobs
// worker threads into the game's data, puts the game and its data into
// <cache>/builds/<id>/ and records it in <cache>/current.json. Inputs that
// match the current build reuse it unless --force is given, as long as the
// game would accept that build's data; a kept build (the previous one, say,
// after a downgrade) that this package made from the same inputs is made
// current again the same way.
//
// Exit status: 0 success, 1 internal failure, 2 bad command line, 3 damaged
// input files, 4 damaged package, 5 the cache cannot be written, 143 stopped
// by SIGTERM (also SIGINT and SIGHUP: 128 + the signal's number).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
// Only these two are loaded before the package check; the rest of the
// builder is loaded once its files are known to be sound, so that a damaged
// file gives the check's message instead of a crash.
const events = require('./lib/events');
const key = require('./lib/package-key');

const GAME_NAME = 'harrowfield';
const EXIT = { internal: 1, usage: 2, input: 3, package: 4, write: 5 };

class Failure extends Error {
  constructor(code, msg, log) {
    super(msg);
    this.code = code;
    this.log = log;
  }
}

// The upper bound on worker threads; without a usable one, the processors
// the builder may run on decide alone.
function parseJobs(text) {
  if (text !== undefined && /^[1-9][0-9]*$/.test(text)) return Number(text);
  return Infinity;
}

function parseArguments(argv) {
  const options = {
    install: path.resolve(__dirname, '..', '..'),
    cache: '',
    check: false,
    jobs: undefined,
    force: false,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length)
        throw new Failure(EXIT.usage, 'The game builder was started incorrectly.', `${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--install') options.install = path.resolve(value());
    else if (arg === '--cache') options.cache = path.resolve(value());
    else if (arg === '--json')
      continue; // read by main before the options, to word any error
    else if (arg === '--check-package') options.check = true;
    else if (arg === '--jobs') options.jobs = i + 1 < argv.length ? argv[++i] : '';
    else if (arg === '--force') options.force = true;
    else
      throw new Failure(
        EXIT.usage,
        'The game builder was started incorrectly.',
        `unknown option ${JSON.stringify(arg)}`,
      );
  }
  options.jobs = parseJobs(options.jobs);
  if (!options.check && !options.cache)
    throw new Failure(EXIT.usage, 'The game builder was started incorrectly.', '--cache <folder> is required to build');
  return options;
}

// Verifies every builder file against the manifest; answers the build key
// and the package version.
function checkPackage(install) {
  const builderDir = path.join(install, 'builder');
  // The package folder has no version in its name: an archive extracted the
  // usual way inside it would land in a folder of its own.
  const extractAgain =
    'The game package is damaged: some of its files are missing or changed. Please download Brindlecast again and install it over this folder: open install-update there (double-click it, or run ./install-update with the downloaded archive in a terminal), or extract the archive with tar --strip-components=1 as README.txt shows under "Updating". Your saves and settings stay where they are.';
  let manifestText;
  let contract;
  try {
    manifestText = fs.readFileSync(path.join(builderDir, key.MANIFEST_NAME), 'utf8');
  } catch (error) {
    throw new Failure(EXIT.package, extractAgain, `builder/${key.MANIFEST_NAME}: ${error.code || error.message}`);
  }
  const entries = key.parseManifest(manifestText);
  if (!entries || entries.length === 0)
    throw new Failure(EXIT.package, extractAgain, `builder/${key.MANIFEST_NAME} is not a manifest`);
  for (const entry of entries) {
    let actual;
    try {
      actual = key.sha256File(path.join(builderDir, entry.path));
    } catch (error) {
      throw new Failure(
        EXIT.package,
        extractAgain,
        `builder/${entry.path} is missing (${error.code || error.message})`,
      );
    }
    if (actual !== entry.sha256)
      throw new Failure(EXIT.package, extractAgain, `builder/${entry.path} does not match the package manifest`);
  }
  try {
    contract = JSON.parse(fs.readFileSync(path.join(builderDir, key.CONTRACT_NAME), 'utf8'));
  } catch (error) {
    throw new Failure(EXIT.package, extractAgain, `builder/${key.CONTRACT_NAME}: ${error.code || error.message}`);
  }
  const version = typeof contract.buildId === 'string' ? contract.buildId : '';
  return { buildKey: key.buildKey(version, entries), version };
}

function sizeOrZero(file) {
  try {
    const info = fs.statSync(file);
    return info.isFile() ? info.size : 0;
  } catch {
    return 0;
  }
}

// The current build may be reused when it was made by this package from the
// same inputs, its executable is still what the record says, and the game
// would accept its data.
function reusable(record, current, buildKey, inputs, cache) {
  if (!current || current.buildKey !== buildKey || current.inputs !== inputs.digest) return false;
  const folder = record.buildFolderOf(current);
  if (!folder || typeof current.exeBytes !== 'number' || current.exeBytes <= 0) return false;
  if (sizeOrZero(path.join(cache, current.exe)) !== current.exeBytes) return false;
  return require('./lib/game-data').dataIsSound(path.join(cache, folder, 'data'));
}

// A kept build that this package made from the same inputs, other than the
// record's own: the record's previous build or another in builds/, whose
// game is this package's game (by size, as the launcher checks it) and
// whose data the game would accept. A downgrade, or an update back to a
// version whose build is still kept, takes it up instead of converting
// again. Answers { folder, exe, exeBytes, fields }, or null.
function keptBuild(record, current, buildKey, inputs, cache, gameFile) {
  const { indexFields, dataIsSound } = require('./lib/game-data');
  const gameBytes = sizeOrZero(gameFile);
  const currentFolder = record.buildFolderOf(current);
  for (const folder of record.keptBuilds(cache, current)) {
    if (folder === currentFolder) continue;
    const data = path.join(cache, folder, 'data');
    const fields = indexFields(data);
    if (fields.buildKey !== buildKey || fields.inputs !== inputs.digest) continue;
    const exe = `${folder}/${GAME_NAME}`;
    const exeBytes = sizeOrZero(path.join(cache, exe));
    if (exeBytes > 0 && exeBytes === gameBytes && dataIsSound(data)) return { folder, exe, exeBytes, fields };
  }
  return null;
}

// Whether anything (a dangling link too) has that name.
function taken(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

function newBuildId(buildsDir, digest) {
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  for (let n = 1; ; n += 1) {
    const id = `${stamp}-${digest.slice(0, 8)}${n > 1 ? `-${n}` : ''}`;
    if (!taken(path.join(buildsDir, id))) return id;
  }
}

// What a stop signal must undo: the unfinished build folder (exiting ends
// the worker threads). Signal handlers run between the synchronous steps
// below, never inside one.
let staging = '';

async function build(options) {
  const { buildKey, version } = checkPackage(options.install);
  const { InputError, readInputs, changedWhileBuilding, checkModulesUnchanged } = require('./lib/inputs');
  const { convertModules, workerCountFor } = require('./lib/convert');
  const record = require('./lib/build-record');
  const { syncPath, writeSynced, makeFolderSynced } = require('./lib/files');
  const { indexText } = require('./lib/game-data');
  const inputFailure = (error) => new Failure(EXIT.input, error.message, error.log);
  const cache = options.cache;
  events.emit({ ev: 'step', step: 'check', label: 'Checking the game files from your disc...' });
  let inputs;
  try {
    inputs = readInputs(path.join(cache, 'work', 'extract'));
  } catch (error) {
    if (error instanceof InputError) throw inputFailure(error);
    throw error;
  }
  const buildsDir = path.join(cache, 'builds');
  try {
    record.removeRecordTemporaries(cache);
    record.removeStaging(buildsDir);
  } catch (error) {
    events.note(`player-build: could not remove what a stopped build left: ${error.message}`);
  }
  const found = record.readRecord(cache);
  const current = found.record;
  if (!options.force && reusable(record, current, buildKey, inputs, cache)) {
    events.emit({ ev: 'step', step: 'reuse', label: 'The game is already prepared from this disc.' });
    events.emit({ ev: 'progress', frac: 1 });
    events.emit({ ev: 'done' });
    return;
  }
  const gameFile = path.join(options.install, 'builder', 'game', GAME_NAME);
  const kept = options.force ? null : keptBuild(record, current, buildKey, inputs, cache, gameFile);
  if (kept) {
    events.emit({ ev: 'step', step: 'reuse', label: 'Using the game prepared earlier for this version...' });
    const previous = record.previousBuild(cache, current, GAME_NAME, kept.folder);
    try {
      record.writeRecord(cache, {
        buildKey,
        exe: kept.exe,
        exeBytes: kept.exeBytes,
        previous,
        buildId: path.basename(kept.folder),
        inputs: inputs.digest,
        serial: kept.fields.serial || inputs.serial,
      });
    } catch (error) {
      throw writeFailure(cache, error);
    }
    pruneAfter(cache, found, current, [kept.folder, previous]);
    events.emit({ ev: 'progress', frac: 1 });
    events.emit({ ev: 'done' });
    return;
  }

  try {
    makeFolderSynced(buildsDir);
    staging = fs.mkdtempSync(path.join(buildsDir, '.staging-'));
    record.markOwnFolder(staging);
    fs.mkdirSync(path.join(staging, 'data'));
  } catch (error) {
    throw writeFailure(cache, error);
  }

  const jobs = workerCountFor(inputs.modules, options.jobs);
  events.note(`player-build: converting ${inputs.modules.length} modules on ${jobs} worker thread(s)`);
  events.emit({ ev: 'step', step: 'convert', label: 'Converting the game code for this computer...' });
  let files;
  try {
    files = await convertModules(inputs.modules, path.join(staging, 'data'), jobs, (done, total, seconds) => {
      const progress = { ev: 'progress', frac: Number((total ? done / total : 1).toFixed(4)) };
      if (done > 0 && seconds > 0.2) progress.eta = Number((((total - done) / done) * seconds).toFixed(1));
      events.emit(progress);
    });
    checkModulesUnchanged(inputs.modules);
  } catch (error) {
    if (error instanceof InputError) throw inputFailure(error);
    if (error.changedModule) throw inputFailure(changedWhileBuilding(error.changedModule, error.message));
    if (['ENOSPC', 'EACCES', 'EROFS', 'EDQUOT', 'EIO'].includes(error.code)) throw writeFailure(cache, error);
    throw error;
  }

  events.emit({ ev: 'step', step: 'install', label: 'Putting the game in place...' });
  const previous = record.previousBuild(cache, current, GAME_NAME);
  const id = newBuildId(buildsDir, inputs.digest);
  const exe = `builds/${id}/${GAME_NAME}`;
  let exeBytes;
  try {
    const game = path.join(staging, GAME_NAME);
    fs.copyFileSync(gameFile, game);
    fs.chmodSync(game, 0o755);
    syncPath(game);
    exeBytes = fs.statSync(game).size;
    writeSynced(
      path.join(staging, 'data', 'index.txt'),
      indexText(
        {
          game: 'Harrowfield',
          serial: inputs.serial,
          boot: inputs.boot,
          entry: `0x${inputs.bootEntry.toString(16).padStart(8, '0')}`,
          version,
          buildId: id,
          buildKey,
          inputs: inputs.digest,
        },
        files,
      ),
      0o644,
    );
    syncPath(path.join(staging, 'data'));
    syncPath(staging);
    fs.renameSync(staging, path.join(buildsDir, id));
    // Until the record names it, the build is as unfinished as before.
    staging = path.join(buildsDir, id);
    syncPath(buildsDir);
    record.writeRecord(cache, {
      buildKey,
      exe,
      exeBytes,
      previous,
      buildId: id,
      inputs: inputs.digest,
      serial: inputs.serial,
    });
    staging = '';
  } catch (error) {
    // A record that was replaced but not flushed may still name the build.
    if (staging && record.buildFolderOf(record.readRecord(cache).record) === `builds/${id}`) staging = '';
    throw writeFailure(cache, error);
  }
  pruneAfter(cache, found, current, [`builds/${id}`, previous]);
  events.emit({ ev: 'progress', frac: 1 });
  events.emit({ ev: 'done' });
}

// Removes the builds the new record does not name. Without a readable
// record before it, which builds are still wanted is not known for sure:
// all are kept until a later build finds a record again.
function pruneAfter(cache, found, current, keep) {
  const record = require('./lib/build-record');
  if (found.found && !current) {
    events.note('player-build: current.json could not be read, so no old build is removed this time');
    return;
  }
  try {
    record.pruneBuilds(cache, keep);
  } catch (error) {
    events.note(`player-build: could not remove an old build: ${error.message}`);
  }
}

function writeFailure(cache, error) {
  return new Failure(
    EXIT.write,
    `Could not write the prepared game to ${cache}. Check that the drive is not full or read-only.`,
    `${error.code || ''} ${error.message}`.trim(),
  );
}

function removeStaging() {
  if (!staging) return;
  try {
    fs.rmSync(staging, { recursive: true, force: true });
  } catch {
    // A later build removes what is left.
  }
  staging = '';
}

async function main() {
  const argv = process.argv.slice(2);
  events.setJson(argv.includes('--json'));
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(signal, () => {
      removeStaging();
      process.exit(128 + os.constants.signals[signal]);
    });
  }
  try {
    const options = parseArguments(argv);
    if (options.check) events.emit({ ev: 'checked', buildKey: checkPackage(options.install).buildKey });
    else await build(options);
    return 0;
  } catch (error) {
    removeStaging();
    if (error instanceof Failure) {
      events.emit({ ev: 'error', msg: error.message, log: error.log });
      return error.code;
    }
    events.emit({
      ev: 'error',
      msg: 'Preparing the game failed because of a fault in the game builder.',
      log: error && error.stack ? error.stack.split('\n').slice(0, 3).join(' | ') : String(error),
    });
    return EXIT.internal;
  }
}

main().then((code) => {
  process.exitCode = code;
});
