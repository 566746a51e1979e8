// Reads the device's name `count` times once all `clients` clients of the run are listening, so
// that they are all up at once. Usage: node reads.js <port> <folder> <name> <clients> <count>
const fs = require('fs');
const path = require('path');
const Bacnet = require('@bacnet-js/client').default;
const { ownPort } = require('./own_port');

const [port, folder, name, clients, count] = process.argv.slice(2);
const server = { address: `127.0.0.1:${port}` };
const client = new Bacnet({ transport: ownPort('127.0.0.1'), apduTimeout: 3000 });
const say = (what, value) => console.log(JSON.stringify({ what, value }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  await new Promise((resolve) => client.on('listening', resolve));
  fs.writeFileSync(path.join(folder, name), '');
  while (fs.readdirSync(folder).length < Number(clients)) await sleep(10);
  let answered = 0;
  for (let i = 0; i < Number(count); ++i) {
    const read = await client.readProperty(server, { type: 8, instance: 4194303 }, 77);
    if (read.values[0].value === 'GH') ++answered;
  }
  say('answered', answered);
}

main()
  .catch((err) => say('error', String(err && err.message ? err.message : err)))
  .finally(() => client.close());
