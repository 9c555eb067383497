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
    log);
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

// The name after "cdrom0:\" up to ";", a line end or a blank: the same rule
// the launcher uses to identify the disc.
function bootFileName(systemCnf) {
  const text = systemCnf.toString('latin1');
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
  statFile(cnfPath, 'SYSTEM.CNF');
  const boot = bootFileName(fs.readFileSync(cnfPath));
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
  const digest = crypto.createHash('sha256').update(files.map((f) => `${f.sha256}  ${f.name}\n`).join('')).digest('hex');
  // Catalogue numbers are printed without the dot and with a dash: SCUS-91370.
  const serial = boot.replace(/\./g, '').replace(/_/g, '-');
  return { boot, bootEntry: elf.entry, serial, modules, files, digest };
}

module.exports = { InputError, readInputs, bootFileName, MODULES };
