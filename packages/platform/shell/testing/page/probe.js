// What the tests read back: events that reached the page, messages from frames, a mark of this load.
window.probe = {
  mark: Math.random().toString(36).slice(2),
  events: [],
  frameMessages: [],
  addFrame(url) {
    const frame = document.createElement('iframe');
    frame.src = url;
    document.getElementById('frames').appendChild(frame);
  },
};
window.addEventListener('message', (event) => {
  if (event.data && event.data.probe) window.probe.frameMessages.push(event.data);
});
if (window.vellmor) {
  window.vellmor.listen('second-instance', (payload) => window.probe.events.push({name: 'second-instance', payload}));
}
document.addEventListener('DOMContentLoaded', () => {
  // After the click has returned: a confirm box holds the page until it is answered, and with it
  // the answer to whoever clicked.
  document.getElementById('page-confirm').addEventListener('click', () => setTimeout(() => {
    window.vellmor.invoke('record', {page_confirm: window.confirm('Page asks: go on?')});
  }, 0));
});
