// The page of the start-up bench, served alike by both window programs: the first command as soon
// as the document is parsed (as the desktop's own page does); then, a quarter second after the
// load, when the page has painted, `rounds` commands one after the other; then the figures
// through bench_report, which only the bench programs answer.
(async () => {
  'use strict';
  const rounds = Number(new URLSearchParams(location.search).get('rounds')) || 2000;
  const report = (figures) => window.vellmor.invoke('bench_report', figures);
  const loaded = () => new Promise((resolve) => {
    const later = () => setTimeout(resolve, 250);
    if (document.readyState === 'complete') later();
    else window.addEventListener('load', later, {once: true});
  });
  try {
    const first = await window.vellmor.invoke('get_ble_status', {});
    // Wall-clock milliseconds, against the driver's own clock at the program's start.
    const firstAnsweredAt = Date.now();
    document.getElementById('ble-status').textContent = String(first && first.status);
    await loaded();
    for (let i = 0; i < rounds; i++) await window.vellmor.invoke('get_ble_status', {});
    document.getElementById('rounds').textContent = String(rounds);
    await report({first_answered_at_ms: firstAnsweredAt, first, rounds});
  } catch (e) {
    await report({error: String((e && e.message) || e)});
  }
})();
