// Drives the stack's server as a building-automation client would: registers as a foreign device,
// reads the device through the wildcard instance before it knows it, discovers the device with
// Who-Is, reads the object list and present values, writes an output at a priority and waits for
// a COV notification. Prints one JSON line per finding.
const Bacnet = require('@bacnet-js/client').default;
const { ownPort } = require('./own_port');

const port = Number(process.argv[2]);
const server = { address: `127.0.0.1:${port}` };
const client = new Bacnet({ transport: ownPort('127.0.0.1'), apduTimeout: 3000 });
const say = (what, value) => console.log(JSON.stringify({ what, value }));

async function main() {
  await new Promise((resolve) => client.on('listening', resolve));
  await client.registerForeignDevice(server, 60);
  say('registered', true);

  // Instance 4194303 names whichever device answers.
  const wildcard = { type: 8, instance: 4194303 };
  const id = await client.readProperty(server, wildcard, 75);
  say('wildcardRead', { objectId: id.objectId, value: id.values[0].value });
  const named = await client.readPropertyMultiple(server, [{ objectId: wildcard, properties: [{ id: 75 }, { id: 77 }] }]);
  say('wildcardMultiple', {
    objectId: named.values[0].objectId,
    values: named.values[0].values.map((v) => v.value[0].value),
  });

  const iAm = new Promise((resolve) => client.on('iAm', (msg) => resolve(msg.payload)));
  client.whoIsThroughBBMD(server);
  const device = await iAm;
  say('iAm', { deviceId: device.deviceId, vendorId: device.vendorId });

  const list = await client.readProperty(server, { type: 8, instance: device.deviceId }, 76);
  say('objectList', list.values.map((v) => [v.value.type, v.value.instance]));

  const multiple = await client.readPropertyMultiple(server, [
    { objectId: { type: 0, instance: 1 }, properties: [{ id: 85 }, { id: 77 }] },
  ]);
  const values = multiple.values[0].values;
  say('readMultiple', values.map((v) => v.value[0].value));

  // The first notification comes with the subscription, the second when the reading changes.
  const notes = [];
  const two = new Promise((resolve) =>
    client.on('covNotifyUnconfirmed', (msg) => {
      notes.push(msg.payload);
      if (notes.length === 2) resolve();
    }),
  );
  await client.subscribeCov(server, { type: 0, instance: 1 }, 7, false, false, 0);
  await two;
  say('cov', notes[0].values.map((v) => [v.property.id, v.value[0].value]));
  say('covChanged', notes[1].values[0].value[0].value);

  await client.writeProperty(server, { type: 4, instance: 3 }, 85, [{ type: 9, value: 1 }], { priority: 8 });
  say('written', true);
  const present = await client.readProperty(server, { type: 4, instance: 3 }, 85);
  say('presentValue', present.values[0].value);
}

main()
  .catch((err) => say('error', String(err && err.message ? err.message : err)))
  .finally(() => client.close());
