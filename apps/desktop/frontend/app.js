// The desktop's page: BLE status, the discovered sensors with their sync, the window events as
// they arrive, and a console for any command. State is pulled once the page listens, since
// events sent before that are lost.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const sensors = new Map();  // serial number -> what the page knows of the sensor

  const hex = (serial) => serial.toString(16).toUpperCase().padStart(8, '0');
  const errorText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  function showStatus(status) {
    $('ble-status').textContent = status.status;
    $('ble-syncing').textContent = status.syncing_serial == null ? '' : `(syncing ${hex(status.syncing_serial)})`;
  }

  function renderSensors() {
    const list = $('sensors');
    list.replaceChildren();
    for (const [serial, sensor] of [...sensors].sort((a, b) => a[0] - b[0])) {
      const item = document.createElement('li');
      item.dataset.serial = String(serial);
      const name = document.createElement('span');
      name.className = 'serial';
      name.textContent = hex(serial);
      const details = document.createElement('span');
      details.className = 'details';
      details.textContent = `firmware ${sensor.firmware ?? '?'}, battery ${sensor.battery ?? '?'}, ` +
        `${sensor.points ?? '?'} points`;
      const sync = document.createElement('button');
      sync.type = 'button';
      sync.className = 'sync';
      sync.textContent = 'Sync';
      sync.addEventListener('click', () => syncSensor(serial));
      const outcome = document.createElement('span');
      outcome.className = 'outcome';
      outcome.textContent = sensor.outcome ?? '';
      item.append(name, details, sync, outcome);
      list.append(item);
    }
  }

  function remember(serial, firmware, battery, points) {
    const known = sensors.get(serial) || {};
    sensors.set(serial, {...known, firmware, battery, points});
  }

  // get_discovered_devices and "ble-devices-refreshed" carry the same list.
  function takeDeviceList(devices) {
    sensors.clear();
    for (const d of devices) remember(d.serial_number, d.firmware_version, d.battery_level, d.point_count);
    renderSensors();
  }

  function setOutcome(serial, text) {
    const known = sensors.get(serial) || {};
    sensors.set(serial, {...known, outcome: text});
    renderSensors();
  }

  function showProgress(received, total) {
    const bar = $('sync-progress');
    bar.max = Math.max(total, 1);
    bar.value = Math.min(received, bar.max);
    $('sync-progress-label').textContent = `${received} / ${total}`;
  }

  async function syncSensor(serial) {
    setOutcome(serial, 'waiting for confirmation');
    try {
      const summary = await window.vellmor.invoke('ble_sync_device',
        {serialNumber: serial, accessToken: $('access-token').value});
      setOutcome(serial, `synced: ${JSON.stringify(summary)}`);
    } catch (e) {
      setOutcome(serial, errorText(e));
    }
  }

  function logEvent(name, payload) {
    const entry = document.createElement('li');
    entry.dataset.event = name;
    entry.textContent = `${new Date().toISOString().slice(11, 23)} ${name} ${JSON.stringify(payload)}`;
    $('events').append(entry);
    entry.scrollIntoView({block: 'nearest'});
  }

  const handlers = {
    'edge-install-step': showInstallStep,
    'edge-remote-install-step': (e) => showStepIn($('edge-remote-install-steps'), e),
    'ble-status-changed': showStatus,
    'ble-devices-refreshed': takeDeviceList,
    'ble-device-discovered': (d) => {
      remember(d.serialNumber, d.firmwareVersion, d.batteryLevel, d.pointCount);
      renderSensors();
    },
    'sync-started': (e) => {
      showProgress(0, 1);
      setOutcome(e.serialNumber, 'syncing');
    },
    'sync-progress': (e) => showProgress(e.received, e.total),
    'sync-complete': (e) => setOutcome(e.serialNumber, `complete: ${e.pointsSynced} points`),
    'sync-failed': (e) => setOutcome(e.serialNumber, `failed: ${e.error}`),
    'edge-server-settings-requested': () => {},
  };

  async function runCommand() {
    const output = $('command-output');
    let args;
    try {
      args = JSON.parse($('command-args').value || '{}');
    } catch (e) {
      output.dataset.outcome = 'error';
      output.textContent = `arguments are not JSON: ${errorText(e)}`;
      return;
    }
    output.dataset.outcome = 'pending';
    output.textContent = '…';
    try {
      const value = await window.vellmor.invoke($('command').value.trim(), args);
      output.dataset.outcome = 'ok';
      output.textContent = JSON.stringify(value, null, 2);
    } catch (e) {
      output.dataset.outcome = 'error';
      output.textContent = errorText(e);
    }
  }

  // The self-updater: a check names the release, an install replaces the program, and the
  // installed version runs after a restart.
  function showUpdate(outcome, text) {
    const line = $('update-outcome');
    line.dataset.outcome = outcome;
    line.textContent = text;
  }

  async function checkForUpdate() {
    showUpdate('pending', 'Checking for updates…');
    $('update-install').disabled = true;
    $('update-notes').textContent = '';
    try {
      const release = await window.vellmor.invoke('updater:check', {});
      if (release.available) {
        showUpdate('available', `Version ${release.version} is available (this is ${release.current_version}).`);
        $('update-notes').textContent = release.notes;
        $('update-install').disabled = false;
      } else {
        showUpdate('current', `Vellmor ${release.current_version} is up to date.`);
      }
    } catch (e) {
      showUpdate('error', errorText(e));
    }
  }

  async function installUpdate() {
    showUpdate('pending', 'Downloading and verifying the update…');
    $('update-install').disabled = true;
    try {
      const installed = await window.vellmor.invoke('updater:install', {});
      showUpdate('installed', `Version ${installed.version} was installed. Restart Vellmor to use it.`);
      $('update-restart').hidden = false;
    } catch (e) {
      showUpdate('error', errorText(e));
      $('update-install').disabled = false;
    }
  }

  async function restartIntoUpdate() {
    try {
      await window.vellmor.invoke('updater:restart', {});
      showUpdate('restarting', 'Restarting…');
    } catch (e) {
      showUpdate('error', errorText(e));
    }
  }

  // The Edge stack on this computer: its status, and start and stop of a local install. The
  // buttons follow the last status; a refused or failed command leaves it shown with the reason.
  function showEdgeStack(status) {
    $('edge-stack-detail').textContent = status.detail;
    $('edge-stack-installed').textContent = status.installed ? 'yes' : 'no';
    $('edge-stack-running').textContent = status.running ? 'yes' : 'no';
    $('edge-stack-compose-dir').textContent = status.composeDir;
    $('edge-remote-host').textContent = status.remoteInstalled ? (status.remoteHost || '') : '';
    const local = status.installed && !status.bundleInstalled;
    $('edge-stack-start').disabled = !local || status.running;
    $('edge-stack-stop').disabled = !local || !status.running;
    document.getElementById('edge-stack-section').dataset.state = status.running ? 'running' :
      status.installed ? 'stopped' : 'absent';
  }

  async function edgeStack(command, pending) {
    const outcome = $('edge-stack-outcome');
    outcome.dataset.outcome = 'pending';
    outcome.textContent = pending;
    try {
      showEdgeStack(await window.vellmor.invoke(command, {}));
      outcome.dataset.outcome = 'ok';
      outcome.textContent = '';
    } catch (e) {
      outcome.dataset.outcome = 'error';
      outcome.textContent = errorText(e);
    }
  }

  // Ending the cloud enrollment asks in a native dialog first; its answer is the stack status,
  // whose detail says how the revocation ended.
  async function removeCloudEnrollment() {
    const outcome = $('edge-cloud-remove-outcome');
    outcome.dataset.outcome = 'pending';
    outcome.textContent = 'Waiting for the confirmation…';
    try {
      const status = await window.vellmor.invoke('remove_cloud_edge_enrollment', {});
      showEdgeStack(status);
      outcome.dataset.outcome = 'ok';
      outcome.textContent = status.detail;
    } catch (e) {
      outcome.dataset.outcome = 'error';
      outcome.textContent = errorText(e);
    }
  }

  // The steps come as events while the install runs; the answer is the stack's new status.
  async function runInstall(command, prefix) {
    const outcome = $(`${prefix}-outcome`);
    $(`${prefix}-steps`).replaceChildren();
    $(`${prefix}-run`).disabled = true;
    outcome.dataset.outcome = 'pending';
    outcome.textContent = 'Installing…';
    try {
      showEdgeStack(await window.vellmor.invoke(command, {}));
      outcome.dataset.outcome = 'ok';
      outcome.textContent = 'Installed';
    } catch (e) {
      outcome.dataset.outcome = 'error';
      outcome.textContent = errorText(e);
    } finally {
      $(`${prefix}-run`).disabled = false;
    }
  }

  function showStepIn(list, e) {
    const line = document.createElement('li');
    line.value = e.step;
    line.textContent = `${e.step}/${e.count}: ${e.label}`;
    list.append(line);
  }

  function showInstallStep(e) {
    showStepIn($('edge-install-steps'), e);
  }

  async function showAdminPassword() {
    const outcome = $('edge-admin-outcome');
    outcome.dataset.outcome = 'pending';
    outcome.textContent = '';
    try {
      const admin = await window.vellmor.invoke('edge_default_admin_credentials', {});
      $('edge-admin-email').textContent = admin.email;
      $('edge-admin-password').textContent = admin.password === null ? '' : admin.password;
      outcome.dataset.outcome = 'ok';
      outcome.textContent = admin.mustChange ? 'Change it at the first sign-in' : 'The administrator has chosen a password';
    } catch (e) {
      outcome.dataset.outcome = 'error';
      outcome.textContent = errorText(e);
    }
  }

  async function pullState() {
    try {
      showStatus(await window.vellmor.invoke('get_ble_status', {}));
      takeDeviceList(await window.vellmor.invoke('get_discovered_devices', {}));
      document.body.dataset.ready = 'true';
    } catch (e) {
      $('ble-status').textContent = `unavailable: ${errorText(e)}`;
    }
  }

  function start() {
    for (const [name, handle] of Object.entries(handlers)) {
      window.vellmor.listen(name, (payload) => {
        logEvent(name, payload);
        handle(payload);
      });
    }
    $('command-run').addEventListener('click', runCommand);
    $('update-check').addEventListener('click', checkForUpdate);
    $('update-install').addEventListener('click', installUpdate);
    $('update-restart').addEventListener('click', restartIntoUpdate);
    $('edge-stack-refresh').addEventListener('click', () => edgeStack('edge_stack_status', 'Reading the status…'));
    $('edge-stack-start').addEventListener('click', () => edgeStack('start_edge_stack', 'Starting…'));
    $('edge-stack-stop').addEventListener('click', () => edgeStack('stop_edge_stack', 'Stopping…'));
    $('edge-install-run').addEventListener('click', () => runInstall('install_edge_stack', 'edge-install'));
    // The host, user and key come from native dialogs.
    $('edge-remote-install-run').addEventListener('click',
      () => runInstall('install_remote_edge_stack', 'edge-remote-install'));
    $('edge-admin-show').addEventListener('click', showAdminPassword);
    edgeStack('edge_stack_status', 'Reading the status…');
    $('edge-cloud-remove').addEventListener('click', removeCloudEnrollment);
    $('refresh').addEventListener('click', async () => {
      try {
        takeDeviceList(await window.vellmor.invoke('ble_refresh_devices', {}));
      } catch (e) {
        logEvent('ble_refresh_devices failed', errorText(e));
      }
    });
    pullState();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
