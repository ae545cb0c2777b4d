// node embed_join.js OUTPUT INPUT...
// Writes the inputs one after another into OUTPUT, byte for byte, each ending with a line feed
// (one is added to an input whose last line has none), so that minified scripts become one file.
'use strict';
const fs = require('fs');
const path = require('path');

const [output, ...inputs] = process.argv.slice(2);
if (!output || inputs.length === 0) {
  console.error('usage: node embed_join.js OUTPUT INPUT...');
  process.exit(2);
}
const parts = [];
for (const input of inputs) {
  const bytes = fs.readFileSync(input);
  parts.push(bytes);
  if (bytes.length === 0 || bytes[bytes.length - 1] !== 0x0a) parts.push(Buffer.from('\n'));
}
fs.mkdirSync(path.dirname(output), { recursive: true });
fs.writeFileSync(output + '.tmp', Buffer.concat(parts));
fs.renameSync(output + '.tmp', output);
