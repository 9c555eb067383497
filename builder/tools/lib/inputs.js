// The five files the launcher copies from the disc into <cache>/work/extract:
// SYSTEM.CNF, the boot program it names, and the game's three code modules.
// They are checked before any work starts, so that a damaged disc gets a
// plain message instead of a broken game.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { sha256File } = require('./package-key');

const MODULES = ['KERNEL.RMX', 'MANAGER.RMX', 'GAMECORE.RMX'];

// A failure the player can act on: msg for the player, log for the detail.
class InputError extends Error {
  constructor(msg, log) {
    super(msg);
    this.log = log;
  }
}

function damaged(what, log) {
  return new InputError(
    `The game files read from your disc are damaged: ${what}. Make the disc image again from your original disc and try again.`,
    log,
  );
}

function statFile(file, name) {
  try {
    const info = fs.statSync(file);
    if (!info.isFile()) throw damaged(`${name} is not a file`, `${file} is not a regular file`);
    return info;
  } catch (error) {
    if (error instanceof InputError) throw error;
    throw damaged(`${name} is missing`, `${file}: ${error.code || error.message}`);
  }
}

// A real SYSTEM.CNF is a few lines; the launcher reads its boot line from
// the first SYSTEM_CNF_START bytes.
const SYSTEM_CNF_START = 16384;
const SYSTEM_CNF_MAX = 1 << 20;

function readStart(file, bytes) {
  const start = Buffer.alloc(bytes);
  const fd = fs.openSync(file, 'r');
  try {
    return start.subarray(0, fs.readSync(fd, start, 0, bytes, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// The name after "cdrom0:\" up to ";", a line end or a blank: the same rule
// the launcher uses to identify the disc.
function bootFileName(systemCnfStart) {
  const text = systemCnfStart.toString('latin1');
  const at = text.indexOf('cdrom0:\\');
  if (at < 0) return '';
  const rest = text.slice(at + 8);
  const end = rest.search(/[;\r\n ]/);
  return end < 0 ? rest : rest.slice(0, end);
}

// A PlayStation 2 program: ELF, 32-bit, little-endian, MIPS.
function checkBootElf(file, name) {
  const header = Buffer.alloc(52);
  const fd = fs.openSync(file, 'r');
  let got;
  try {
    got = fs.readSync(fd, header, 0, header.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  const problems = [];
  if (got < header.length || header.readUInt32BE(0) !== 0x7f454c46) problems.push('no ELF header');
  else {
    if (header[4] !== 1) problems.push(`class ${header[4]}, not 32-bit`);
    if (header[5] !== 1) problems.push(`data encoding ${header[5]}, not little-endian`);
    if (header.readUInt16LE(18) !== 8) problems.push(`machine ${header.readUInt16LE(18)}, not MIPS`);
  }
  if (problems.length) throw damaged(`${name} is not a PlayStation 2 program`, `${file}: ${problems.join(', ')}`);
  return { entry: header.readUInt32LE(24) };
}

// Answers the checked inputs with their hashes and one digest over all five.
function readInputs(extractDir) {
  const cnfPath = path.join(extractDir, 'SYSTEM.CNF');
  const cnfBytes = statFile(cnfPath, 'SYSTEM.CNF').size;
  if (cnfBytes > SYSTEM_CNF_MAX) throw damaged('SYSTEM.CNF is far too large', `${cnfPath}: ${cnfBytes} bytes`);
  const boot = bootFileName(readStart(cnfPath, SYSTEM_CNF_START));
  if (!boot || boot.includes('/') || boot === '.' || boot === '..') {
    throw damaged('SYSTEM.CNF names no boot program', `${cnfPath}: no usable "cdrom0:\\" line`);
  }
  const bootPath = path.join(extractDir, boot);
  statFile(bootPath, boot);
  const elf = checkBootElf(bootPath, boot);
  const modules = MODULES.map((name) => {
    const file = path.join(extractDir, name);
    const size = statFile(file, name).size;
    if (size === 0) throw damaged(`${name} is empty`, `${file}: 0 bytes`);
    return { name, file, size };
  });
  const files = [{ name: 'SYSTEM.CNF', file: cnfPath }, { name: boot, file: bootPath }, ...modules];
  for (const f of files) f.sha256 = sha256File(f.file);
  const digest = crypto
    .createHash('sha256')
    .update(files.map((f) => `${f.sha256}  ${f.name}\n`).join(''))
    .digest('hex');
  // Catalogue numbers are printed without the dot and with a dash: SCUS-91370.
  const serial = boot.replace(/\./g, '').replace(/_/g, '-');
  return { boot, bootEntry: elf.entry, serial, modules, files, digest };
}

// The error for a module that changed while it was being converted.
function changedWhileBuilding(name, log) {
  return damaged(`${name} changed while the game was being prepared`, log);
}

// Throws when a module's size is no longer the one it was converted with
// (the conversion read only that many bytes).
function checkModulesUnchanged(modules) {
  for (const m of modules) {
    let size;
    try {
      size = fs.statSync(m.file).size;
    } catch (error) {
      throw changedWhileBuilding(m.name, `${m.file}: ${error.code || error.message}`);
    }
    if (size !== m.size) throw changedWhileBuilding(m.name, `${m.file}: ${m.size} bytes when read, now ${size}`);
  }
}

module.exports = { InputError, readInputs, changedWhileBuilding, checkModulesUnchanged };
