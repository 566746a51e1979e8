// The Edge Server gateway's routes as the desktop calls them, over Node's https (or http).
// Argument: a JSON file {"host", "port", "cert", "key" (absent: plain HTTP), "routes": {path:
// {"status", "body", "headers"}}}. Every request is logged as "REQUEST <method> <path>" and every
// failed handshake as "TLS-ERROR", so a test can tell that no request reached the server.
const fs = require('fs');
const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

function handle(request, response) {
  process.stdout.write(`REQUEST ${request.method} ${request.url}\n`);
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
