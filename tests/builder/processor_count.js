// Loaded with `node -r` into the builder: os.availableParallelism answers
// BUILDER_TEST_PROCESSORS, so that a test can show how the builder sizes
// its workers for more processors than the machine running it has.
'use strict';

const os = require('node:os');

const processors = Number(process.env.BUILDER_TEST_PROCESSORS);
if (Number.isInteger(processors) && processors > 0) os.availableParallelism = () => processors;
