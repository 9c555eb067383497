// The package manifest and the build key: the one definition shared by the
// package assembly (write-manifest.js) and the builder's package check.
//
// The manifest lists every file under builder/ except contract.json and the
// manifest itself, as "<sha256>  <path>" lines sorted by path (the format of
// sha256sum, so `cd builder && sha256sum -c manifest.sha256` checks it too).
// The build key is the SHA-256 of "version <version>\n" followed by those
// lines: it changes whenever the version or any builder file changes, and
// then every prepared game of an older package is rebuilt.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const MANIFEST_NAME = 'manifest.sha256';
const CONTRACT_NAME = 'contract.json';

function sha256File(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  try {
    const buffer = Buffer.allocUnsafe(1 << 20);
    for (let got; (got = fs.readSync(fd, buffer, 0, buffer.length, null)) > 0;) hash.update(buffer.subarray(0, got));
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

// Paths relative to builderDir, with "/" separators, in byte order.
function listBuilderFiles(builderDir) {
  const found = [];
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(builderDir, relative), { withFileTypes: true })) {
      const name = relative ? `${relative}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(name);
      else if (name !== MANIFEST_NAME && name !== CONTRACT_NAME) found.push(name);
    }
  };
  walk('');
  return found.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

function manifestText(entries) {
  return entries.map((e) => `${e.sha256}  ${e.path}\n`).join('');
}

function buildKey(version, entries) {
  return crypto
    .createHash('sha256')
    .update(`version ${version}\n${manifestText(entries)}`)
    .digest('hex');
}

// Answers the entries, or null when the text is not a manifest.
function parseManifest(text) {
  const entries = [];
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const match = /^([0-9a-f]{64}) {2}([^\0]+)$/.exec(line);
    if (!match) return null;
    const file = match[2];
    if (file.startsWith('/') || file.split('/').includes('..')) return null;
    entries.push({ sha256: match[1], path: file });
  }
  return entries;
}

module.exports = { MANIFEST_NAME, CONTRACT_NAME, sha256File, listBuilderFiles, manifestText, buildKey, parseManifest };
