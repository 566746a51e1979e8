// The page's Edge Servers section: the known servers, connecting to one (and trusting its
// certificate when asked), the pinned origins with forgetting one, and the sign-in to the Edge
// Server on this computer.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const invoke = (name, args) => window.vellmor.invoke(name, args || {});
  const errorText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  let known = {version: 1, activeId: null, servers: []};

  function say(id, text, outcome) {
    $(id).textContent = text;
    $(id).dataset.outcome = outcome;
  }

  function button(text, action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.addEventListener('click', action);
    return b;
  }

  function renderKnown() {
    const list = $('edge-known');
    list.replaceChildren();
    for (const server of known.servers) {
      const item = document.createElement('li');
      item.dataset.origin = server.origin;
      const active = server.id === known.activeId ? ' (active)' : '';
      const pin = server.fingerprint ? `pinned ${server.fingerprint.slice(0, 16)}…` : 'not pinned';
      item.textContent = `${server.name} ${server.origin}${active}, ${pin} `;
      item.append(button('Connect', () => connect(server.origin)));
      list.append(item);
    }
  }

  async function refresh() {
    try {
      known = (await invoke('edge_servers_read')) || {version: 1, activeId: null, servers: []};
      renderKnown();
      const origins = await invoke('edge_pinned_origins');
      const list = $('edge-pinned');
      list.replaceChildren();
      for (const origin of origins) {
        const item = document.createElement('li');
        item.dataset.origin = origin;
        item.textContent = `${origin} `;
        item.append(button('Forget', () => forget(origin)));
        list.append(item);
      }
    } catch (e) {
      say('edge-outcome', errorText(e), 'error');
    }
  }

  // An origin of the form the registry keeps: the endpoint without its trailing "/".
  const originOf = (endpoint) => new URL(endpoint).origin;

  async function remember(origin) {
    const name = $('edge-name').value.trim() || new URL(origin).hostname;
    const servers = known.servers.filter((s) => s.origin !== origin);
    const id = (known.servers.find((s) => s.origin === origin) || {}).id || `edge-${Date.now()}`;
    servers.push({id, name, origin, lastUsedAt: new Date().toISOString()});
    await invoke('edge_servers_write', {doc: {version: 1, activeId: id, servers}});
  }

  async function connect(endpoint) {
    $('edge-trust').hidden = true;
    say('edge-outcome', 'connecting…', 'pending');
    try {
      const info = await invoke('connect_to_edge', {endpoint});
      await remember(originOf(endpoint));
      say('edge-outcome', `connected: ${JSON.stringify(info)}`, 'ok');
    } catch (e) {
      const text = errorText(e);
      const asked = /^edge-trust:(needs-trust:|changed:[0-9a-f]{64}:)([0-9a-f]{64})$/.exec(text);
      if (asked) {
        $('edge-trust-fingerprint').textContent = asked[2];
        $('edge-trust').dataset.endpoint = endpoint;
        $('edge-trust').hidden = false;
        say('edge-outcome', asked[1] === 'needs-trust:' ? 'the certificate is not trusted yet'
          : 'the certificate changed since it was trusted', 'trust');
      } else {
        say('edge-outcome', text, 'error');
      }
    }
    refresh();
  }

  async function trust() {
    const endpoint = $('edge-trust').dataset.endpoint;
    try {
      await invoke('trust_edge_certificate', {endpoint, fingerprint: $('edge-trust-fingerprint').textContent});
      await connect(endpoint);
    } catch (e) {
      say('edge-outcome', errorText(e), 'error');
    }
  }

  async function forget(origin) {
    try {
      await invoke('edge_forget_certificate', {origin});
      say('edge-outcome', `forgot ${origin}`, 'ok');
    } catch (e) {
      say('edge-outcome', errorText(e), 'error');
    }
    refresh();
  }

  async function localStatus() {
    try {
      const status = await invoke('local_edge_status');
      say('edge-local-status', `${status.origin}: ${status.available ? 'answering' : 'not answering'}` +
        (status.autoSignIn ? ', automatic sign-in possible' : ''), status.available ? 'ok' : 'error');
      $('edge-local-sign-in').disabled = !status.autoSignIn;
    } catch (e) {
      say('edge-local-status', errorText(e), 'error');
    }
  }

  async function signIn() {
    try {
      const token = await invoke('edge_local_sign_in');
      say('edge-local-status', `signed in as ${token.email}` + (token.mustChangePassword ? ' (change the password)' : ''), 'ok');
    } catch (e) {
      say('edge-local-status', errorText(e), 'error');
    }
  }

  function start() {
    if (!window.vellmor || !$('edge-section')) return;
    $('edge-refresh').addEventListener('click', refresh);
    $('edge-connect').addEventListener('click', () => connect($('edge-endpoint').value.trim()));
    $('edge-trust-confirm').addEventListener('click', trust);
    $('edge-local-check').addEventListener('click', localStatus);
    $('edge-local-sign-in').addEventListener('click', signIn);
    refresh();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
