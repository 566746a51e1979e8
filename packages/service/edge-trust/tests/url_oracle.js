// Reads one JSON string a line and answers, a line each, what Node's WHATWG URL makes of it.
const readline = require('readline');
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const input = JSON.parse(line);
  try {
    const url = new URL(input);
    process.stdout.write(JSON.stringify({ valid: true, origin: url.origin, href: url.href }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ valid: false }) + '\n');
  }
});
