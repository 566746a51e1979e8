// A client transport on a port of its own. Given port 0 the library binds its default port,
// 47808, with SO_REUSEADDR: the clients of tests that ran at once all shared 127.0.0.1:47808,
// and the kernel gave every datagram to the one bound last, so the others' answers never came.
const Transport = require('@bacnet-js/client/dist/lib/transport').default;

class OwnPortTransport extends Transport {
  open() {
    this._server.bind(0, this._settings.interface, () => this._server.setBroadcast(true));
  }
}

// A port the kernel picks on `address`, shared with no other socket.
function ownPort(address) {
  return new OwnPortTransport({ interface: address, broadcastAddress: '255.255.255.255', reuseAddr: false });
}

module.exports = { ownPort };
