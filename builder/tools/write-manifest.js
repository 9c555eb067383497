#!/usr/bin/env node
// Run when the package is assembled:
//   write-manifest.js <package>/builder <version>
// writes builder/manifest.sha256 for every file under builder/ and
// builder/contract.json with the build key made from it, by the same
// definition the builder's package check uses.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const key = require('./lib/package-key');

const [builderDir, version] = process.argv.slice(2);
if (!builderDir || !version) {
  process.stderr.write('usage: write-manifest.js <package>/builder <version>\n');
  process.exit(2);
}
const entries = key
  .listBuilderFiles(builderDir)
  .map((file) => ({ path: file, sha256: key.sha256File(path.join(builderDir, file)) }));
fs.writeFileSync(path.join(builderDir, key.MANIFEST_NAME), key.manifestText(entries));
const contract = { buildKey: key.buildKey(version, entries), buildId: version };
fs.writeFileSync(path.join(builderDir, key.CONTRACT_NAME), `${JSON.stringify(contract, null, 2)}\n`);
