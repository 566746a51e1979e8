#pragma once
// The two halves of the page bridge, injected into the top frame of the asset origin only.

namespace vellmor::shell::page_scripts {

// The isolated world, the only one holding the message handler: it passes on the invocations
// that its own window posted (never a frame's) and posts the answers back.
inline constexpr const char* isolated = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.vellmor;
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (event.source !== window || !m || m.__vellmor !== 'invoke') return;
    if (typeof m.id !== 'number' || typeof m.name !== 'string' || typeof m.args !== 'string') return;
    const answer = (text) => window.postMessage({__vellmor: 'answer', id: m.id, answer: text}, '*');
    handler.postMessage({name: m.name, args: m.args}).then(answer,
      (e) => answer(JSON.stringify({ok: false, error: String((e && e.message) || e)})));
  });
})();)js";

// The page's world: window.vellmor.invoke / channel / listen, and the entry points native code
// calls for events and channel messages.
inline constexpr const char* page = R"js((() => {
  'use strict';
  if (window.vellmor) return;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (event.source !== window || !m || m.__vellmor !== 'answer') return;
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    let answer;
    try { answer = JSON.parse(m.answer); } catch (e) { answer = {ok: false, error: 'malformed answer'}; }
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
  });
  const report = (error) => { try { console.error(error); } catch (e) { /* nothing to tell */ } };
  Object.defineProperty(window, 'vellmor', {value: Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        let text;
        try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
        const id = nextCall++;
        pending.set(id, {resolve, reject});
        window.postMessage({__vellmor: 'invoke', id, name: String(name), args: text}, '*');
      });
    },
    channel(onmessage) {
      const id = nextChannel++;
      const channel = {onmessage, close() { channels.delete(id); }, toJSON() { return {__vellmorChannel: id}; }};
      channels.set(id, channel);
      return channel;
    },
    listen(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = {callback};
      listeners.get(name).add(entry);
      return () => listeners.get(name).delete(entry);
    },
  })});
  Object.defineProperty(window, '__vellmorPage', {value: Object.freeze({
    event(name, payload) {
      for (const entry of [...(listeners.get(name) || [])]) {
        try { entry.callback(payload, name); } catch (e) { report(e); }
      }
    },
    channel(id, message) {
      const channel = channels.get(id);
      if (!channel || typeof channel.onmessage !== 'function') return;
      try { channel.onmessage(message); } catch (e) { report(e); }
    },
  })});
})();)js";

}  // namespace vellmor::shell::page_scripts
