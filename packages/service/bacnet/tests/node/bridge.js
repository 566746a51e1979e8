// Talks to a running vellmor-bacnet as a building-automation client would. Prints one JSON line
// per finding. Usage:
//   node bridge.js <port> <device id> objects           names and present values of every object
//   node bridge.js <port> <device id> write <type> <instance> <value> <priority>
//   node bridge.js <port> <device id> race <instance> <folder>
//     on binary output <instance>: writes active at priority 8; once <folder>/first-posted exists
//     (the command endpoint has the first command) writes inactive at priority 8, reads the
//     present value (so the server has handled both writes), reports which writes were
//     acknowledged by then and creates <folder>/second-sent; then waits for both answers and
//     reads the present value and the priority array.
const fs = require('fs');
const path = require('path');
const Bacnet = require('@bacnet-js/client').default;
const { ownPort } = require('../../../bacnet-stack/tests/node/own_port');

const [port, deviceId, action, ...rest] = process.argv.slice(2);
const server = { address: `127.0.0.1:${port}` };
const client = new Bacnet({ transport: ownPort('127.0.0.1'), apduTimeout: 8000 });
const say = (what, value) => console.log(JSON.stringify({ what, value }));

// A failed read names itself, how far into the run it was sent and how long it waited.
const started = Date.now();
async function read(id, property) {
  const sent = Date.now();
  try {
    return await client.readProperty(server, id, property);
  } catch (err) {
    const what = `${err.message} reading property ${property} of ${id.type}:${id.instance}`;
    throw new Error(`${what}, sent after ${sent - started} ms, failed after ${Date.now() - sent} ms`);
  }
}

async function objects() {
  const list = await read({ type: 8, instance: Number(deviceId) }, 76);
  const found = [];
  for (const item of list.values) {
    const id = { type: item.value.type, instance: item.value.instance };
    if (id.type === 8) continue;
    const name = await read(id, 77);
    const present = await read(id, 85);
    found.push({ type: id.type, instance: id.instance, name: name.values[0].value, value: present.values[0].value });
  }
  say('objects', found);
}

async function write() {
  const [type, instance, value, priority] = rest.map(Number);
  // REAL for analog outputs, ENUMERATED for binary ones.
  const tag = type === 1 ? 4 : 9;
  await client.writeProperty(server, { type, instance }, 85, [{ type: tag, value }], { priority });
  say('written', true);
}

async function appears(file) {
  for (let waited = 0; !fs.existsSync(file); waited += 5) {
    if (waited > 30000) throw new Error(`${file} never appeared`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

async function race() {
  const [instance, folder] = [Number(rest[0]), rest[1]];
  const id = { type: 4, instance };
  const acknowledged = [];
  const writing = (name, value) =>
    client.writeProperty(server, id, 85, [{ type: 9, value }], { priority: 8 }).then(
      () => acknowledged.push(name),
      (err) => acknowledged.push(`${name}: ${err.message}`),
    );
  const first = writing('first', 1);
  await appears(path.join(folder, 'first-posted'));
  const second = writing('second', 0);
  await client.readProperty(server, id, 85);
  say('acknowledgedBeforeRelease', acknowledged.slice());
  fs.writeFileSync(path.join(folder, 'second-sent'), '');
  await Promise.all([first, second]);
  say('acknowledged', acknowledged);
  say('presentValue', (await client.readProperty(server, id, 85)).values[0].value);
  say('priorityArray', (await client.readProperty(server, id, 87)).values.map((v) => v.value));
}

async function main() {
  await new Promise((resolve) => client.on('listening', resolve));
  if (action === 'objects') await objects();
  else if (action === 'write') await write();
  else if (action === 'race') await race();
  else throw new Error(`unknown action ${action}`);
}

main()
  .catch((err) => say('error', String(err && err.message ? err.message : err)))
  .finally(() => client.close());
