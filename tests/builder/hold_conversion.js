// Loaded with `node -r` into the builder, and so into its worker threads:
// a worker's first read of the game's code creates the file HELD_READ_MARK
// and then waits until the file HELD_READ_RELEASE exists. A test holds the
// conversion under way for as long as it wants, and acts while it surely is.
// The wait is in short sleeps, which the builder's end interrupts, so a
// signal still ends the builder at once.
'use strict';

const fs = require('node:fs');
const { isMainThread } = require('node:worker_threads');

const mark = process.env.HELD_READ_MARK;
const release = process.env.HELD_READ_RELEASE;

if (!isMainThread && mark && release) {
  const readSync = fs.readSync;
  const nap = new Int32Array(new SharedArrayBuffer(4));
  let held = false;
  fs.readSync = function heldReadSync(...args) {
    if (!held) {
      held = true;
      fs.writeFileSync(mark, '');
      while (!fs.existsSync(release)) Atomics.wait(nap, 0, 0, 10);
    }
    return readSync.apply(this, args);
  };
}
