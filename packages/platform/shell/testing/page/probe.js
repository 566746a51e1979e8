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
