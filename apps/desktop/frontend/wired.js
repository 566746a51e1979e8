// The wired controller section: the serial ports, a session's identity and status, and the
// managed commands sent over USB-RS485. Every call names the same four target fields.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const errorText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  function show(id, outcome, value) {
    const out = $(id);
    out.dataset.outcome = outcome;
    out.textContent = outcome === 'ok' ? JSON.stringify(value, null, 2) : value;
  }

  // The serial is typed as on the label: 8 hexadecimal digits.
  function target() {
    return {
      portName: $('wired-port').value,
      baudRate: Number($('wired-baud').value),
      deviceId: $('wired-device-id').value.trim(),
      serialNumber: parseInt($('wired-serial').value.trim(), 16),
    };
  }

  async function call(outputId, command, args) {
    show(outputId, 'pending', '…');
    try {
      const value = await window.vellmor.invoke(command, args);
      show(outputId, 'ok', value);
      return value;
    } catch (e) {
      show(outputId, 'error', errorText(e));
      return undefined;
    }
  }

  // The firmware update section lists the same adapters into a select of its own.
  async function listPorts(selectId = 'wired-port', outcomeId = 'wired-ports-outcome') {
    const ports = await call(outcomeId, 'kyz_usb_rs485_list_ports', {});
    if (!Array.isArray(ports)) return;
    const select = $(selectId);
    select.replaceChildren();
    for (const port of ports) {
      const option = document.createElement('option');
      option.value = port.name;
      option.textContent = port.product ? `${port.name} (${port.product})` : port.name;
      select.append(option);
    }
    $(outcomeId).textContent = `${ports.length} port(s)`;
  }
  window.vellmorSerialPorts = Object.freeze({list: listPorts});

  async function sendCommand() {
    let payload;
    try {
      payload = JSON.parse($('wired-payload').value || '{}');
    } catch (e) {
      show('wired-command-outcome', 'error', `payload is not JSON: ${errorText(e)}`);
      return;
    }
    await call('wired-command-outcome', 'kyz_usb_rs485_execute_command', {
      ...target(),
      accessToken: $('access-token').value,
      command: {type: $('wired-type').value, payload},
    });
  }

  function start() {
    $('wired-list-ports').addEventListener('click', () => listPorts());
    $('wired-connect').addEventListener('click',
      () => call('wired-identity', 'kyz_usb_rs485_read_device_info', target()));
    $('wired-read-status').addEventListener('click',
      () => call('wired-status', 'kyz_usb_rs485_read_status', target()));
    $('wired-probe').addEventListener('click', () => call('wired-status', 'kyz_usb_rs485_probe', target()));
    $('wired-disconnect').addEventListener('click',
      () => call('wired-identity', 'kyz_usb_rs485_disconnect', target()));
    $('wired-send').addEventListener('click', sendCommand);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
