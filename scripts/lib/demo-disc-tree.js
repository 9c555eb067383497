// Writes the files of the synthetic demo disc into a folder: SYSTEM.CNF
// naming the supported boot file, a small boot program of the console's kind
// (ELF, 32-bit, little-endian, MIPS), the three code modules and a few other
// files. Every file says that it is demo data. The bytes come from a fixed
// pseudo-random sequence, so every run writes the same files.
//
// Usage: node demo-disc-tree.js FOLDER
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const NOTICE = 'BRINDLECAST DEMO DATA: a synthetic file made by scripts/make-demo-disc. It is not part of any game.\n';
const BLOCK = 64 * 1024;

// mulberry32: small, fast and the same everywhere.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  };
}

const WORDS = [
  'demo',
  'harrowfield',
  'brindlecast',
  'field',
  'harrow',
  'lantern',
  'gate',
  'mill',
  'river',
  'stone',
  'path',
  'north',
];

// A module-like file: blocks of text, tables of records, incompressible
// streams and zero padding, in the mix a game's code and data files show.
function moduleBytes(size, seed) {
  const next = generator(seed);
  const bytes = Buffer.alloc(size);
  let at = bytes.write(NOTICE, 0, 'latin1');
  while (at < size) {
    const end = Math.min(size, at + BLOCK);
    const kind = next() % 8;
    if (kind < 3) {
      let text = '';
      while (text.length < end - at) text += `${WORDS[next() % WORDS.length]}${next() % 5 === 0 ? '.\n' : ' '}`;
      bytes.write(text, at, end - at, 'latin1');
    } else if (kind < 6) {
      for (let i = at, record = next() % 1000; i + 16 <= end; i += 16, record += 1) {
        bytes.writeUInt32LE(record, i);
        bytes.writeUInt32LE(0x00100000 + record * 64, i + 4);
        bytes.writeUInt32LE(next() % 4096, i + 8);
        bytes.writeUInt32LE(0x44454d4f, i + 12); // "DEMO"
      }
    } else if (kind < 8 - (next() % 2)) {
      for (let i = at; i + 4 <= end; i += 4) bytes.writeUInt32LE(next(), i);
    }
    at = end;
  }
  return bytes;
}

// A minimal PlayStation 2 program: ELF header, one loadable segment with a
// few MIPS instructions (return to the caller) and the demo notice.
function bootElf() {
  const code = Buffer.alloc(16);
  code.writeUInt32LE(0x03e00008, 0); // jr $ra
  code.writeUInt32LE(0x00000000, 4); // nop
  const body = Buffer.concat([code, Buffer.from(NOTICE, 'latin1')]);
  const headerBytes = 52 + 32;
  const elf = Buffer.alloc(headerBytes + body.length);
  Buffer.from([0x7f, 0x45, 0x4c, 0x46, 1, 1, 1, 0]).copy(elf, 0); // ELF, 32-bit, little-endian, version 1
  const load = 0x00100000;
  elf.writeUInt16LE(2, 16); // executable
  elf.writeUInt16LE(8, 18); // MIPS
  elf.writeUInt32LE(1, 20);
  elf.writeUInt32LE(load + headerBytes, 24); // entry point
  elf.writeUInt32LE(52, 28); // program headers
  elf.writeUInt32LE(0x20924000, 36); // flags: R5900 (the console's processor), MIPS III
  elf.writeUInt16LE(52, 40);
  elf.writeUInt16LE(32, 42);
  elf.writeUInt16LE(1, 44);
  elf.writeUInt16LE(40, 46);
  elf.writeUInt32LE(1, 52); // PT_LOAD
  elf.writeUInt32LE(0, 56);
  elf.writeUInt32LE(load, 60);
  elf.writeUInt32LE(load, 64);
  elf.writeUInt32LE(elf.length, 68);
  elf.writeUInt32LE(elf.length, 72);
  elf.writeUInt32LE(5, 76); // read and execute
  elf.writeUInt32LE(16, 80);
  body.copy(elf, headerBytes);
  return elf;
}

const folder = process.argv[2];
if (!folder) {
  process.stderr.write('usage: demo-disc-tree.js FOLDER\n');
  process.exit(2);
}
const MiB = 1024 * 1024;
const files = {
  'SYSTEM.CNF': Buffer.from(
    'BOOT2 = cdrom0:\\SCUS_913.70;1\r\nVER = 1.00\r\nVMODE = NTSC\r\nDEMO = Brindlecast demo data, not a game disc\r\n',
    'latin1',
  ),
  'SCUS_913.70': bootElf(),
  'KERNEL.RMX': moduleBytes(3 * MiB + 1234, 1),
  'MANAGER.RMX': moduleBytes(7 * MiB + 5678, 2),
  'GAMECORE.RMX': moduleBytes(30 * MiB + 4321, 3),
  'README.TXT': Buffer.from(
    `${NOTICE}\nThis disc image lets you try Brindlecast without the game. It holds the files\nthe launcher looks for, filled with made-up data.\n`,
    'latin1',
  ),
  'MOVIES/OPENING.PSS': moduleBytes(2 * MiB, 4),
  'SOUND/DEMO.BD': moduleBytes(512 * 1024, 5),
};
for (const [name, bytes] of Object.entries(files)) {
  const file = path.join(folder, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}
