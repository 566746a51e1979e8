// A websocket peer for the relay: Debian's node-ws over Node's https (plain http without "cert").
// Argument: a JSON file {"port", "cert", "key"}. What it does depends on the path:
//   /echo          echoes each message as it came (text as text, binary as binary)
//   /protocol      chooses the first protocol offered
//   /no-protocol   chooses none, even when offered
//   /foreign       names a protocol nobody offered
//   /ping          pings, then sends "after-ping"
//   /close-1001    closes with 1001 "going away" after the first message
//   /close-empty   closes without a code after the first message
//   /burst         sends "0" to "999" in order
//   /too-big       sends one text message of 64 MiB + 1 bytes in 16 MiB fragments
//   /bad-utf8      sends a text message that is not UTF-8
//   /ticker        sends "tick" every 200 ms
// It logs "LISTENING", "OPEN <path> <protocol header or ->", "MESSAGE <text|binary> <hex>",
// "CLOSE <code> <reason>" and "PONG".
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('/usr/share/nodejs/ws');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const log = (line) => process.stdout.write(line + '\n');
const server = config.cert
  ? https.createServer({ cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key) })
  : require('http').createServer();
const wss = new WebSocketServer({
  server,
  handleProtocols: (protocols, request) => (request.url === '/protocol' ? [...protocols][0] : false),
});
wss.on('headers', (headers, request) => {
  if (request.url === '/foreign') headers.push('Sec-WebSocket-Protocol: foreign');
});

wss.on('connection', (socket, request) => {
  const path = request.url;
  log(`OPEN ${path} ${request.headers['sec-websocket-protocol'] || '-'} ${request.headers['user-agent'] || '-'}`);
  socket.on('message', (data, isBinary) => {
    log(`MESSAGE ${isBinary ? 'binary' : 'text'} ${Buffer.from(data).toString('hex')}`);
    if (path === '/close-1001') socket.close(1001, 'going away');
    else if (path === '/close-empty') socket.close();
    else socket.send(data, { binary: isBinary });
  });
  socket.on('pong', () => log('PONG'));
  socket.on('close', (code, reason) => log(`CLOSE ${code} ${reason.toString()}`));
  if (path === '/ping') {
    socket.ping();
    socket.send('after-ping');
  } else if (path === '/burst') {
    for (let i = 0; i < 1000; ++i) socket.send(String(i));
  } else if (path === '/too-big') {
    const fragment = Buffer.alloc(16 * 1024 * 1024, 0x61);
    for (let i = 0; i < 4; ++i) socket.send(fragment, { binary: false, fin: false });
    socket.send(Buffer.from('a'), { binary: false, fin: true });
  } else if (path === '/ticker') {
    const timer = setInterval(() => socket.send('tick'), 200);
    socket.on('close', () => clearInterval(timer));
  } else if (path === '/bad-utf8') {
    socket.send(Buffer.from([0x61, 0xff, 0xfe]), { binary: false });
  }
});

server.listen(config.port, '127.0.0.1', () => log('LISTENING'));
