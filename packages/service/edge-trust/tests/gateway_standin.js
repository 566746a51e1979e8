// The Edge Server gateway's routes as the desktop calls them, over Node's https (or http).
// Argument: a JSON file {"host", "port", "cert", "key" (absent: plain HTTP), "routes": {path:
// {"status", "body", "headers"}}}. Every request is logged as "REQUEST <method> <path>" (and its
// body, when it has one, as "BODY <body>") and every failed handshake as "TLS-ERROR", so a test can
// tell what reached the server.
const fs = require('fs');
const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

function handle(request, response) {
  process.stdout.write(`REQUEST ${request.method} ${request.url}\n`);
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    if (chunks.length) process.stdout.write(`BODY ${Buffer.concat(chunks).toString()}\n`);
    answer(request, response);
  });
}

function answer(request, response) {
  const route = config.routes[request.url.split('?')[0]];
  if (!route) {
    response.writeHead(404, { 'content-type': 'text/plain' });
    response.end('not found');
    return;
  }
  response.writeHead(route.status || 200, Object.assign({ 'content-type': 'application/json' }, route.headers || {}));
  response.end(route.body || '');
}

const server = config.key
  ? require('https').createServer({ cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key) }, handle)
  : require('http').createServer(handle);
server.on('tlsClientError', () => process.stdout.write('TLS-ERROR\n'));
server.listen(config.port, config.host, () => process.stdout.write('LISTENING\n'));
