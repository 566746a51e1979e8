// The page's "Gateway SD card" section: the pinned gateway image (downloaded and cached, or a file
// picked by hand), the removable disks that may be written, the gateway's settings, and the card
// write with its progress.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const errorText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  let disks = [];

  function say(id, outcome, text) {
    const line = $(id);
    line.dataset.outcome = outcome;
    line.textContent = text;
  }

  function showImage(path) {
    $('gateway-image-path').value = path ?? '';
    $('gateway-flash').disabled = !path || disks.length === 0;
  }

  function showBar(id, done, total) {
    const bar = $(id);
    bar.max = Math.max(total, 1);
    bar.value = Math.min(done, bar.max);
  }

  async function ensureImage() {
    say('gateway-image-outcome', 'pending', 'Checking the gateway image…');
    try {
      const image = await window.vellmor.invoke('ensure_gateway_image', {});
      showImage(image.path);
      say('gateway-image-outcome', 'ok', `Vellmor Gateway OS ${image.version} is ready.`);
    } catch (e) {
      say('gateway-image-outcome', 'error', errorText(e));
    }
  }

  async function pickImage() {
    try {
      const path = await window.vellmor.invoke('pick_gateway_image', {});
      if (path !== null) {
        showImage(path);
        say('gateway-image-outcome', 'ok', 'Image file chosen.');
      }
    } catch (e) {
      say('gateway-image-outcome', 'error', errorText(e));
    }
  }

  async function listDisks() {
    const select = $('gateway-disks');
    try {
      disks = await window.vellmor.invoke('list_removable_disks', {});
    } catch (e) {
      disks = [];
      say('gateway-sd-outcome', 'error', errorText(e));
    }
    select.replaceChildren();
    for (const disk of disks) {
      const option = document.createElement('option');
      option.value = disk.devicePath;
      option.dataset.identity = disk.identity;
      option.textContent = `${disk.model}, ${(disk.sizeBytes / 1e9).toFixed(1)} GB (${disk.devicePath})`;
      select.append(option);
    }
    if (disks.length === 0) say('gateway-sd-outcome', 'none', 'No removable disk that may be written.');
    showImage($('gateway-image-path').value);
  }

  // The settings the gateway reads at its first start; the reset pin is optional.
  function settingsText() {
    return JSON.stringify({
      version: 1,
      gatewayEui: $('gateway-eui').value.trim(),
      target: {kind: $('gateway-target').value},
    });
  }

  async function flash() {
    const option = $('gateway-disks').selectedOptions[0];
    if (!option) return;
    const pin = $('gateway-reset-pin').value.trim();
    $('gateway-flash').disabled = true;
    say('gateway-sd-outcome', 'pending', 'Waiting for confirmation…');
    showBar('gateway-sd-progress', 0, 1);
    try {
      const result = await window.vellmor.invoke('flash_gateway_sd', {
        device: option.value,
        identity: option.dataset.identity,
        imagePath: $('gateway-image-path').value,
        configJson: settingsText(),
        resetPin: pin === '' ? null : Number(pin),
      });
      say('gateway-sd-outcome', 'ok', `Written ${result.bytesWritten} bytes to ${result.devicePath} for gateway ` +
        `${result.gatewayEui}; ${result.ejected ? 'the card can be removed.' : 'eject the card before removing it.'}`);
    } catch (e) {
      say('gateway-sd-outcome', 'error', errorText(e));
    }
    await listDisks();
  }

  function start() {
    window.vellmor.listen('gateway-image-progress', (e) => {
      showBar('gateway-image-progress', e.bytesDownloaded, e.bytesTotal);
      $('gateway-image-phase').textContent = e.phase;
    });
    window.vellmor.listen('gateway-sd-progress', (e) => {
      showBar('gateway-sd-progress', e.sourceBytesRead, e.sourceBytesTotal);
      $('gateway-sd-phase').textContent = `${e.phase}, ${e.bytesWritten} bytes written`;
    });
    $('gateway-image-ensure').addEventListener('click', ensureImage);
    $('gateway-image-pick').addEventListener('click', pickImage);
    $('gateway-disks-refresh').addEventListener('click', listDisks);
    $('gateway-flash').addEventListener('click', flash);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
