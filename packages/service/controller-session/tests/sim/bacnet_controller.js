// A wired controller's BACnet/IP objects on @bacnet-js/client for the session tests. Objects that
// were never set are answered as a firmware without them answers: error class object (1),
// unknown-object (31). Commands on stdin, one answer line each; the first line is "ready".
//
//   set <type> <instance> null|bool|unsigned|real|enumerated [<value>]
//   get <type> <instance>       prints "value <type> <instance> <json>" (what the link wrote)
//   log                         prints the requests since the last "log" as JSON:
//                               ["r", type, instance] or ["w", type, instance, value]
//   fault none | silent         silent: requests are not answered
const Bacnet = require('@bacnet-js/client').default;
const { ApplicationTag } = require('@bacnet-js/client');
const readline = require('readline');

const port = Number(process.argv[2]);
const device = new Bacnet({ port, interface: '127.0.0.1', broadcastAddress: '127.255.255.255', apduTimeout: 3000 });

const PRESENT_VALUE = 85;
const TAGS = {
  null: ApplicationTag.NULL,
  bool: ApplicationTag.BOOLEAN,
  unsigned: ApplicationTag.UNSIGNED_INTEGER,
  real: ApplicationTag.REAL,
  enumerated: ApplicationTag.ENUMERATED,
};
const points = new Map();
let requests = [];
let fault = 'none';

device.on('readProperty', (msg) => {
  if (fault === 'silent') return;
  const { objectId, property } = msg.payload;
  const sender = msg.header.sender;
  requests.push(['r', objectId.type, objectId.instance]);
  const point = points.get(`${objectId.type}:${objectId.instance}`);
  if (!point) {
    device.errorResponse(sender, msg.service, msg.invokeId, 1, 31);
    return;
  }
  if (property.id !== PRESENT_VALUE) {
    device.errorResponse(sender, msg.service, msg.invokeId, 2, 32);
    return;
  }
  device.readPropertyResponse(sender, msg.invokeId, objectId, property, [point]);
});

device.on('writeProperty', (msg) => {
  if (fault === 'silent') return;
  const { objectId, value } = msg.payload;
  const sender = msg.header.sender;
  const key = `${objectId.type}:${objectId.instance}`;
  const written = value.value[0];
  requests.push(['w', objectId.type, objectId.instance, written.value]);
  if (!points.has(key)) {
    device.errorResponse(sender, msg.service, msg.invokeId, 1, 31);
    return;
  }
  points.set(key, { type: written.type, value: written.value });
  device.simpleAckResponse(sender, msg.service, msg.invokeId);
});

device.on('listening', () => console.log('ready'));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const words = line.trim().split(/\s+/);
  if (words[0] === 'set') {
    const tag = TAGS[words[3]];
    let value = null;
    if (words[3] === 'bool') value = words[4] === 'true';
    else if (words[3] !== 'null') value = Number(words[4]);
    points.set(`${words[1]}:${words[2]}`, { type: tag, value });
    console.log('ok');
  } else if (words[0] === 'get') {
    const point = points.get(`${words[1]}:${words[2]}`) || null;
    console.log(`value ${words[1]} ${words[2]} ${JSON.stringify(point)}`);
  } else if (words[0] === 'log') {
    console.log(JSON.stringify(requests));
    requests = [];
  } else if (words[0] === 'fault') {
    fault = words[1];
    console.log('ok');
  }
}).on('close', () => {
  device.close();
  process.exit(0);
});
