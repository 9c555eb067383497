// The builder's output: with --json one JSON event per line, which the
// launcher reads; without it the same events as plain text for a person at a
// terminal. Every line is written at once with a synchronous write, so a
// reader sees each event as soon as it happens and nothing is lost when the
// process exits.
'use strict';

const fs = require('node:fs');

let json = false;

function setJson(on) {
  json = on;
}

function writeLine(text) {
  const bytes = Buffer.from(`${text}\n`);
  for (let done = 0; done < bytes.length;) {
    try {
      done += fs.writeSync(1, bytes, done);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

function asText(event) {
  switch (event.ev) {
    case 'step':
      return event.label;
    case 'progress':
      return `  ${Math.floor(event.frac * 100)}%${event.eta === undefined ? '' : `, ${Math.ceil(event.eta)} s left`}`;
    case 'checked':
      return `The package is sound. Build key ${event.buildKey}`;
    case 'error':
      return `Error: ${event.msg}${event.log ? `\n  ${event.log}` : ''}`;
    case 'done':
      return 'Done.';
    default:
      return JSON.stringify(event);
  }
}

function emit(event) {
  writeLine(json ? JSON.stringify(event) : asText(event));
}

// Free text for the log; never a line that starts with "{".
function note(text) {
  writeLine(text.startsWith('{') ? ` ${text}` : text);
}

module.exports = { setJson, emit, note };
