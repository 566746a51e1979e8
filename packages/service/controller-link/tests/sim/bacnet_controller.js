// A wired controller's BACnet/IP objects on @bacnet-js/client, answering ReadProperty and
// WriteProperty of present-value; told on stdin, it spoils its replies:
//
//   fault none | late <ms> | silent | error | wrong_invoke | wrong_then_right | cut | forwarded | routed
//   get <type> <instance>       prints "value <type> <instance> <json>" (what the link wrote)
//
// Every command is answered with one line on stdout; the first line is "ready".
const Bacnet = require('@bacnet-js/client').default;
const { ApplicationTag } = require('@bacnet-js/client');
const readline = require('readline');

const port = Number(process.argv[2]);
const device = new Bacnet({ port, interface: '127.0.0.1', broadcastAddress: '127.255.255.255', apduTimeout: 3000 });

const PRESENT_VALUE = 85;
// analog-input 0 .. binary-output 4, by "type:instance".
const points = new Map([
  ['0:1', { type: ApplicationTag.REAL, value: 24.5 }],
  ['2:7', { type: ApplicationTag.REAL, value: 21.5 }],
  ['1:3', { type: ApplicationTag.REAL, value: 0 }],
  ['3:2', { type: ApplicationTag.ENUMERATED, value: 1 }],
  ['4:0', { type: ApplicationTag.ENUMERATED, value: 0 }],
  ['2:9', { type: ApplicationTag.UNSIGNED_INTEGER, value: 70000 }],
]);

let fault = 'none';
let faultArg = 0;

// Replies go out through the transport; spoiling them there keeps the library's own encoding.
const transport = device._transport;
const send = transport.send.bind(transport);
transport.send = (buffer, length, receiver) => {
  const frame = Buffer.from(buffer.subarray(0, length));
  const out = (bytes) => send(bytes, bytes.length, receiver);
  const patched = (bytes) => {
    bytes.writeUInt16BE(bytes.length, 2);
    return bytes;
  };
  switch (fault) {
    case 'silent':
      return;
    case 'late':
      setTimeout(() => out(frame), faultArg);
      return;
    case 'wrong_invoke': {
      const other = Buffer.from(frame);
      other[7] = (other[7] + 1) & 0xff;
      out(other);
      return;
    }
    case 'wrong_then_right': {
      const other = Buffer.from(frame);
      other[7] = (other[7] + 1) & 0xff;
      out(other);
      setTimeout(() => out(frame), 50);
      return;
    }
    case 'cut':
      out(patched(Buffer.from(frame.subarray(0, frame.length - 3))));
      return;
    case 'forwarded': {
      // Function 04 and the 6-byte address of the originator before the NPDU.
      const head = Buffer.from([0x81, 0x04, 0, 0, 127, 0, 0, 1, (port >> 8) & 0xff, port & 0xff]);
      out(patched(Buffer.concat([head, frame.subarray(4)])));
      return;
    }
    case 'routed': {
      // Through a router: SNET 5, SLEN 6 and a MAC in the NPDU.
      const npdu = Buffer.from([0x01, frame[5] | 0x08, 0x00, 0x05, 6, 10, 0, 0, 9, 0xba, 0xc0]);
      out(patched(Buffer.concat([frame.subarray(0, 4), npdu, frame.subarray(6)])));
      return;
    }
    default:
      out(frame);
  }
};

device.on('readProperty', (msg) => {
  const { objectId, property } = msg.payload;
  const sender = msg.header.sender;
  const point = points.get(`${objectId.type}:${objectId.instance}`);
  if (fault === 'error' || !point) {
    device.errorResponse(sender, msg.service, msg.invokeId, 2, 32);  // property, value-out-of-range
    return;
  }
  if (property.id !== PRESENT_VALUE) {
    device.errorResponse(sender, msg.service, msg.invokeId, 2, 32);
    return;
  }
  device.readPropertyResponse(sender, msg.invokeId, objectId, property, [point]);
});

device.on('writeProperty', (msg) => {
  const { objectId, value } = msg.payload;
  const sender = msg.header.sender;
  const key = `${objectId.type}:${objectId.instance}`;
  if (fault === 'error' || !points.has(key) || value.property.id !== PRESENT_VALUE) {
    device.errorResponse(sender, msg.service, msg.invokeId, 2, 32);
    return;
  }
  const written = value.value[0];
  points.set(key, { type: written.type, value: written.value, priority: value.priority });
  device.simpleAckResponse(sender, msg.service, msg.invokeId);
});

device.on('listening', () => console.log('ready'));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const words = line.trim().split(/\s+/);
  if (words[0] === 'fault') {
    fault = words[1];
    faultArg = Number(words[2] || 0);
    console.log('ok');
  } else if (words[0] === 'get') {
    const point = points.get(`${words[1]}:${words[2]}`) || null;
    console.log(`value ${words[1]} ${words[2]} ${JSON.stringify(point)}`);
  }
}).on('close', () => {
  device.close();
  process.exit(0);
});
