// The controller firmware update section: a signed GBL image picked by the installer, sent over
// the USB-RS485 adapter or over Bluetooth. The bar follows "kyz-ota-progress"; the outcome line
// comes from "kyz-ota-complete" / "kyz-ota-failed", the command's own answer below it.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const errorText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  const transportNames = {usb_rs485: 'USB-RS485', ble: 'Bluetooth'};
  let running = null;  // serial number of the update this page started, while it runs

  function say(id, outcome, text) {
    const line = $(id);
    line.dataset.outcome = outcome;
    line.textContent = text;
  }

  const transport = () => document.querySelector('input[name="ota-transport"]:checked').value;

  function showTransport() {
    $('ota-usb-fields').hidden = transport() !== 'usb_rs485';
  }

  function enableStart() {
    $('ota-start').disabled = running !== null || $('ota-image-path').value === '';
  }

  function showProgress(sent, total, percent) {
    const bar = $('ota-progress');
    bar.value = Math.min(percent, 100);
    $('ota-progress-label').textContent = `${percent} % (${sent} / ${total} bytes)`;
  }

  async function pickImage() {
    try {
      const path = await window.vellmor.invoke('kyz_usb_rs485_pick_ota_image', {});
      if (path !== null) $('ota-image-path').value = path;
    } catch (e) {
      say('ota-outcome', 'error', errorText(e));
    }
    enableStart();
  }

  // Both commands take the same image fields; an empty signature means the one beside the image.
  function argumentsFor(kind, serial) {
    const args = {
      gblPath: $('ota-image-path').value,
      imageId: Number($('ota-image-id').value),
      deviceId: $('ota-device-id').value.trim(),
      serialNumber: serial,
      accessToken: $('access-token').value,
    };
    const sig = $('ota-sig-path').value.trim();
    if (sig !== '') args.sigPath = sig;
    if (kind === 'usb_rs485') {
      args.portName = $('ota-port').value;
      args.baudRate = Number($('ota-baud').value);
      args.chunkSize = Number($('ota-chunk').value);
    }
    return args;
  }

  async function update() {
    const kind = transport();
    // The serial is typed as on the label: 8 hexadecimal digits.
    const serial = parseInt($('ota-serial').value.trim(), 16);
    running = serial;
    enableStart();
    showProgress(0, 0, 0);
    $('ota-progress-label').textContent = '';
    say('ota-outcome', 'pending', 'Waiting for confirmation…');
    say('ota-answer', 'pending', '');
    try {
      const answer = await window.vellmor.invoke(kind === 'ble' ? 'ble_kyz_ota' : 'kyz_usb_rs485_ota',
        argumentsFor(kind, serial));
      say('ota-answer', 'ok', JSON.stringify(answer, null, 2));
    } catch (e) {
      // Refusals before the transfer come without an event: the answer is the outcome.
      if ($('ota-outcome').dataset.outcome === 'pending') say('ota-outcome', 'error', errorText(e));
      say('ota-answer', 'error', errorText(e));
    }
    running = null;
    enableStart();
  }

  const ours = (e) => running !== null && e.serialNumber === running;

  function start() {
    window.vellmor.listen('kyz-ota-progress', (e) => {
      if (!ours(e)) return;
      showProgress(e.sent, e.total, e.percent);
      say('ota-outcome', 'pending', `Sending over ${transportNames[e.transport] ?? e.transport}…`);
    });
    window.vellmor.listen('kyz-ota-complete', (e) => {
      if (!ours(e)) return;
      say('ota-outcome', 'complete', `${e.imageBytes} bytes staged over ${transportNames[e.transport] ?? e.transport}; ` +
        'the controller restarts into the new firmware.');
    });
    window.vellmor.listen('kyz-ota-failed', (e) => {
      if (!ours(e)) return;
      say('ota-outcome', 'failed', `Failed over ${transportNames[e.transport] ?? e.transport}: ${e.error}`);
    });
    for (const radio of document.querySelectorAll('input[name="ota-transport"]')) {
      radio.addEventListener('change', showTransport);
    }
    $('ota-pick').addEventListener('click', pickImage);
    $('ota-list-ports').addEventListener('click', () => window.vellmorSerialPorts.list('ota-port', 'ota-ports-outcome'));
    $('ota-start').addEventListener('click', update);
    showTransport();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
