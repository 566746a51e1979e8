// A foreign device on another subnet: a plain broadcast Who-Is finds nothing there; registered
// with the BBMD, a Who-Is distributed through it finds the bridge. Prints one JSON line per finding.
const Bacnet = require('@bacnet-js/client').default;

const [bbmdAddress, localAddress, broadcastAddress] = process.argv.slice(2);
const bbmd = { address: bbmdAddress };
const client = new Bacnet({ port: 47808, interface: localAddress, broadcastAddress, apduTimeout: 3000 });
const say = (what, value) => console.log(JSON.stringify({ what, value }));

async function main() {
  await new Promise((resolve) => client.on('listening', resolve));
  const found = [];
  client.on('iAm', (msg) => found.push({ deviceId: msg.payload.deviceId, from: msg.header.sender.address }));

  client.whoIs();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  say('localBroadcast', found.length);

  await client.registerForeignDevice(bbmd, 60);
  say('registered', true);
  client.whoIsThroughBBMD(bbmd);
  for (let i = 0; i < 50 && found.length === 0; ++i) await new Promise((resolve) => setTimeout(resolve, 100));
  say('iAm', found);

  const name = await client.readProperty(bbmd, { type: 8, instance: 3145729 }, 77);
  say('objectName', name.values[0].value);
}

main()
  .catch((error) => say('error', String(error)))
  .finally(() => {
    client.close();
    process.exit(0);  // the registration's renewal timer would keep node alive
  });
