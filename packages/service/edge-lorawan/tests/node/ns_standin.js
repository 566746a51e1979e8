// A LoRaWAN network-server stand-in on the server's published API package: it serves the calls
// the daemon makes over gRPC (h2c on loopback), keeps tenants, applications, device profiles,
// devices, keys, activations and dev-nonces in memory, checks the `authorization` metadata and
// records every call. It also signs its administrator in (Login) and creates API keys for a
// signed-in session (CreateApiKey); a created key is then accepted like the API token. A small
// HTTP control port lets the tests set and read the state, read the calls and make the next call
// of a method fail, hang or (CreateApiKey) answer an empty token.
//
// usage: node ns_standin.js <api token> [--admin-email E] [--admin-password P] [--grpc-port N]
// (the administrator defaults to admin/admin, the port to a free one)
// prints one line {"grpc": <port>, "control": <port>} once both listen.
'use strict';

const crypto = require('crypto');
const http = require('http');
const grpc = require('@grpc/grpc-js');
const tenantGrpc = require('@chirpstack/chirpstack-api/api/tenant_grpc_pb');
const tenantPb = require('@chirpstack/chirpstack-api/api/tenant_pb');
const applicationGrpc = require('@chirpstack/chirpstack-api/api/application_grpc_pb');
const applicationPb = require('@chirpstack/chirpstack-api/api/application_pb');
const profileGrpc = require('@chirpstack/chirpstack-api/api/device_profile_grpc_pb');
const profilePb = require('@chirpstack/chirpstack-api/api/device_profile_pb');
const deviceGrpc = require('@chirpstack/chirpstack-api/api/device_grpc_pb');
const devicePb = require('@chirpstack/chirpstack-api/api/device_pb');
const internalGrpc = require('@chirpstack/chirpstack-api/api/internal_grpc_pb');
const internalPb = require('@chirpstack/chirpstack-api/api/internal_pb');
const emptyPb = require('google-protobuf/google/protobuf/empty_pb');

const token = process.argv[2] || '';
const options = {'--admin-email': 'admin', '--admin-password': 'admin', '--grpc-port': '0'};
for (let i = 3; i + 1 < process.argv.length; i += 2) {
  if (!(process.argv[i] in options)) {
    console.error(`unknown option ${process.argv[i]}`);
    process.exit(2);
  }
  options[process.argv[i]] = process.argv[i + 1];
}

function emptyState() {
  return {
    tenants: [],          // {id, name}
    applications: [],     // {id, tenant_id, name}
    device_profiles: [],  // {id, tenant_id, name, region, ...the created message}
    devices: {},          // dev_eui -> the Device message as an object
    keys: {},             // dev_eui -> the DeviceKeys message as an object
    activations: {},      // dev_eui -> {dev_addr}
    dev_nonces: {},       // dev_eui -> [numbers]
    api_keys: [],         // {id, name, isAdmin, tenantId, isReadOnly, token}, as created
  };
}

let state = emptyState();
let calls = [];
let faults = [];  // {method, code, message, hang, empty_token}
let sessions = new Set();  // the jwts Login gave out

function failure(code, details) {
  const err = new Error(details);
  err.code = code;
  err.details = details;
  return err;
}

function acceptedToken(auth) {
  if (auth === `Bearer ${token}`) return true;
  return state.api_keys.some((k) => auth === `Bearer ${k.token}`);
}

// Wraps a handler with the checks every call gets: record, fault, authorization (`authorized`
// tells whether the metadata value, or null, lets the call in).
function unary(method, handler, authorized = acceptedToken) {
  return (call, callback) => {
    const auth = call.metadata.get('authorization');
    const value = auth.length === 1 ? String(auth[0]) : null;
    calls.push({method, authorization: auth.length ? String(auth[0]) : null, request: call.request.toObject()});
    const i = faults.findIndex((f) => f.method === method);
    let fault = null;
    if (i >= 0) {
      fault = faults[i];
      faults.splice(i, 1);
      if (fault.hang) return;  // never answered
      if (!fault.empty_token) return callback(failure(fault.code, fault.message));
    }
    if (!authorized(value)) {
      return callback(failure(grpc.status.UNAUTHENTICATED, 'authorization token is missing or invalid'));
    }
    try {
      callback(null, handler(call.request, fault));
    } catch (err) {
      callback(err.code !== undefined ? err : failure(grpc.status.INTERNAL, String(err)));
    }
  };
}

function page(items, request) {
  const offset = request.getOffset();
  return items.slice(offset, offset + request.getLimit());
}

const tenantService = {
  list: unary('/api.TenantService/List', (req) => {
    const res = new tenantPb.ListTenantsResponse();
    res.setTotalCount(state.tenants.length);
    res.setResultList(page(state.tenants, req).map((t) => {
      const item = new tenantPb.TenantListItem();
      item.setId(t.id);
      item.setName(t.name || '');
      return item;
    }));
    return res;
  }),
};

const applicationService = {
  list: unary('/api.ApplicationService/List', (req) => {
    if (!req.getTenantId()) throw failure(grpc.status.INVALID_ARGUMENT, 'tenant_id is required');
    const mine = state.applications.filter((a) => a.tenant_id === req.getTenantId());
    const res = new applicationPb.ListApplicationsResponse();
    res.setTotalCount(mine.length);
    res.setResultList(page(mine, req).map((a) => {
      const item = new applicationPb.ApplicationListItem();
      item.setId(a.id);
      item.setName(a.name || '');
      return item;
    }));
    return res;
  }),
};

const profileService = {
  list: unary('/api.DeviceProfileService/List', (req) => {
    if (!req.getTenantId()) throw failure(grpc.status.INVALID_ARGUMENT, 'tenant_id is required');
    const mine = state.device_profiles.filter((p) => p.tenant_id === req.getTenantId());
    const res = new profilePb.ListDeviceProfilesResponse();
    res.setTotalCount(mine.length);
    res.setResultList(page(mine, req).map((p) => {
      const item = new profilePb.DeviceProfileListItem();
      item.setId(p.id);
      item.setName(p.name || '');
      item.setRegion(p.region || 0);
      item.setSupportsClassC(!!p.supportsClassC);
      return item;
    }));
    return res;
  }),
  create: unary('/api.DeviceProfileService/Create', (req) => {
    const profile = req.getDeviceProfile();
    if (!profile) throw failure(grpc.status.INVALID_ARGUMENT, 'device_profile is required');
    if (!state.tenants.some((t) => t.id === profile.getTenantId())) {
      throw failure(grpc.status.NOT_FOUND, 'tenant does not exist');
    }
    const id = crypto.randomUUID();
    state.device_profiles.push({...profile.toObject(), id, tenant_id: profile.getTenantId()});
    const res = new profilePb.CreateDeviceProfileResponse();
    res.setId(id);
    return res;
  }),
};

function requireDevice(devEui) {
  if (!state.devices[devEui]) throw failure(grpc.status.NOT_FOUND, 'Object does not exist');
}

function checkDevice(device) {
  if (!device) throw failure(grpc.status.INVALID_ARGUMENT, 'device is required');
  if (!/^[0-9a-f]{16}$/.test(device.getDevEui())) throw failure(grpc.status.INVALID_ARGUMENT, 'invalid dev_eui');
  if (!state.applications.some((a) => a.id === device.getApplicationId())) {
    throw failure(grpc.status.NOT_FOUND, 'application does not exist');
  }
  if (!state.device_profiles.some((p) => p.id === device.getDeviceProfileId())) {
    throw failure(grpc.status.NOT_FOUND, 'device-profile does not exist');
  }
}

const deviceService = {
  create: unary('/api.DeviceService/Create', (req) => {
    const device = req.getDevice();
    checkDevice(device);
    if (state.devices[device.getDevEui()]) throw failure(grpc.status.ALREADY_EXISTS, 'Object already exists');
    state.devices[device.getDevEui()] = device.toObject();
    return new emptyPb.Empty();
  }),
  update: unary('/api.DeviceService/Update', (req) => {
    const device = req.getDevice();
    checkDevice(device);
    requireDevice(device.getDevEui());
    state.devices[device.getDevEui()] = device.toObject();
    return new emptyPb.Empty();
  }),
  createKeys: unary('/api.DeviceService/CreateKeys', (req) => {
    const keys = req.getDeviceKeys();
    if (!keys) throw failure(grpc.status.INVALID_ARGUMENT, 'device_keys is required');
    requireDevice(keys.getDevEui());
    if (state.keys[keys.getDevEui()]) throw failure(grpc.status.ALREADY_EXISTS, 'Object already exists');
    state.keys[keys.getDevEui()] = keys.toObject();
    return new emptyPb.Empty();
  }),
  updateKeys: unary('/api.DeviceService/UpdateKeys', (req) => {
    const keys = req.getDeviceKeys();
    if (!keys) throw failure(grpc.status.INVALID_ARGUMENT, 'device_keys is required');
    if (!state.keys[keys.getDevEui()]) throw failure(grpc.status.NOT_FOUND, 'Object does not exist');
    state.keys[keys.getDevEui()] = keys.toObject();
    return new emptyPb.Empty();
  }),
  flushDevNonces: unary('/api.DeviceService/FlushDevNonces', (req) => {
    requireDevice(req.getDevEui());
    state.dev_nonces[req.getDevEui()] = [];
    return new emptyPb.Empty();
  }),
  getActivation: unary('/api.DeviceService/GetActivation', (req) => {
    requireDevice(req.getDevEui());
    const res = new devicePb.GetDeviceActivationResponse();
    const activation = state.activations[req.getDevEui()];
    if (activation) {
      const a = new devicePb.DeviceActivation();
      a.setDevEui(req.getDevEui());
      a.setDevAddr(activation.dev_addr);
      res.setDeviceActivation(a);
    }
    return res;
  }),
};

const internalService = {
  // Like the real server, sign-in needs no authorization.
  login: unary('/api.InternalService/Login', (req) => {
    if (req.getEmail() !== options['--admin-email'] || req.getPassword() !== options['--admin-password']) {
      throw failure(grpc.status.UNAUTHENTICATED, 'invalid username or password');
    }
    const jwt = crypto.randomBytes(24).toString('base64url');
    sessions.add(jwt);
    const res = new internalPb.LoginResponse();
    res.setJwt(jwt);
    return res;
  }, () => true),
  createApiKey: unary('/api.InternalService/CreateApiKey', (req, fault) => {
    const key = req.getApiKey();
    if (!key) throw failure(grpc.status.INVALID_ARGUMENT, 'api_key is required');
    if (!key.getIsAdmin() && !key.getTenantId()) {
      throw failure(grpc.status.INVALID_ARGUMENT, 'a non-admin key needs a tenant_id');
    }
    const id = crypto.randomUUID();
    const created = fault && fault.empty_token ? '' : crypto.randomBytes(32).toString('hex');
    state.api_keys.push({...key.toObject(), id, token: created});
    const res = new internalPb.CreateApiKeyResponse();
    res.setId(id);
    res.setToken(created);
    return res;
  }, (auth) => auth !== null && auth.startsWith('Bearer ') && sessions.has(auth.slice('Bearer '.length))),
};

function unimplemented(service, implemented) {
  const handlers = {};
  for (const name of Object.keys(service)) {
    const key = service[name].originalName || name;
    handlers[key] = implemented[key] ||
      ((call, callback) => callback(failure(grpc.status.UNIMPLEMENTED, `${service[name].path} is not served`)));
  }
  return handlers;
}

const server = new grpc.Server();
server.addService(tenantGrpc.TenantServiceService, unimplemented(tenantGrpc.TenantServiceService, tenantService));
server.addService(applicationGrpc.ApplicationServiceService,
  unimplemented(applicationGrpc.ApplicationServiceService, applicationService));
server.addService(profileGrpc.DeviceProfileServiceService,
  unimplemented(profileGrpc.DeviceProfileServiceService, profileService));
server.addService(deviceGrpc.DeviceServiceService, unimplemented(deviceGrpc.DeviceServiceService, deviceService));
server.addService(internalGrpc.InternalServiceService,
  unimplemented(internalGrpc.InternalServiceService, internalService));

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => resolve(body ? JSON.parse(body) : null));
  });
}

const control = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const reply = (value) => {
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify(value === undefined ? {} : value));
  };
  if (req.method === 'GET' && req.url === '/state') return reply(state);
  if (req.method === 'POST' && req.url === '/state') {
    state = {...emptyState(), ...body};
    return reply();
  }
  if (req.method === 'GET' && req.url === '/calls') return reply(calls);
  if (req.method === 'POST' && req.url === '/fault') {
    faults.push(body);
    return reply();
  }
  if (req.method === 'POST' && req.url === '/reset') {
    state = emptyState();
    calls = [];
    faults = [];
    sessions = new Set();
    return reply();
  }
  res.writeHead(404);
  res.end();
});

server.bindAsync(`127.0.0.1:${options['--grpc-port']}`, grpc.ServerCredentials.createInsecure(), (err, grpcPort) => {
  if (err) {
    console.error(String(err));
    process.exit(1);
  }
  control.listen(0, '127.0.0.1', () => {
    console.log(JSON.stringify({grpc: grpcPort, control: control.address().port}));
  });
});
