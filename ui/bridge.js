// The page's side of the IPC bridge: invoke(cmd, args) -> Promise, listen(name, cb), Channel.
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  // Every message's reply may carry a batch of output back (answers, channel messages, events).
  // One message is always left waiting for output, so that nothing else needs to bring it:
  // first "ready", then a "pull" after each of their replies. The window sends a batch as the
  // text of a rejection (the one reply form it can make without a script value); a reply that
  // is no batch means the window has let this page go.
  const batchText = (e) => {
    const text = typeof e === 'string' ? e : e && e.message;
    return typeof text === 'string' && text.startsWith('[') ? text : null;
  };
  const post = (msg) => handler.postMessage(JSON.stringify(msg)).then(() => false, (e) => {
    const batch = batchText(e);
    if (batch === null) { report('message failed', e); return false; }
    deliver(JSON.parse(batch));
    return true;
  });
  const wait = (msg) => post(msg).then((more) => { if (more) wait({ t: 'pull', page }); });
  const randomId = () => {
    const b = new Uint8Array(12);
    crypto.getRandomValues(b);
    return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  };
  const page = randomId();
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  let outbox = [];
  let scheduled = false;

  // Calls made in the same turn travel together.
  const flush = () => {
    scheduled = false;
    const calls = outbox;
    outbox = [];
    post({ t: 'call', page, calls });
  };

  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      let call;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        call = { id, cmd, args: toBase64(bytes), bytes: true };
      } else {
        // A Channel serialises to its reference through toJSON.
        call = { id, cmd, args: args === undefined ? {} : args };
      }
      outbox.push(call);
      if (!scheduled) {
        scheduled = true;
        queueMicrotask(flush);
      }
    });
  }

  // An ordered channel the back end writes to; pass it as a call argument (e.g. onEvent).
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { __QV_CHANNEL__: this.id, page }; }
  }

  // cb({event, payload}) for every event of that name; returns a function that stops it.
  function listen(name, cb) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const set = listeners.get(name);
    const entry = (e) => cb(e);
    set.add(entry);
    return () => set.delete(entry);
  }

  function once(name, cb) {
    const stop = listen(name, (e) => { stop(); cb(e); });
    return stop;
  }

  const report = (what, err) => console.error('quorvanta bridge: ' + what, err);

  // Batches come numbered, through the replies to any of the page's messages; they are applied
  // in number order. Items: [0,id,ok,value] answers, [1,channel,message], [2,name,payload].
  let expected = 0;
  const early = new Map();
  function deliver(batch) {
    if (batch[0] !== expected) {
      early.set(batch[0], batch[1]);
      return;
    }
    apply(batch[1]);
    expected++;
    while (early.has(expected)) {
      const items = early.get(expected);
      early.delete(expected);
      apply(items);
      expected++;
    }
  }

  function apply(items) {
    for (const item of items) {
      try {
        switch (item[0]) {
          case 0: {
            const p = pending.get(item[1]);
            if (!p) break;
            pending.delete(item[1]);
            if (item[2]) p.resolve(item[3]); else p.reject(item[3]);
            break;
          }
          case 1: {
            const ch = channels.get(item[1]);
            if (ch) ch.onmessage(item[2]);
            break;
          }
          case 2: {
            const set = listeners.get(item[1]);
            if (set) for (const cb of Array.from(set)) {
              try { cb({ event: item[1], payload: item[2] }); } catch (e) { report('listener failed', e); }
            }
            break;
          }
        }
      } catch (e) {
        report('delivery failed', e);
      }
    }
  }

  Object.defineProperty(window, 'quorvanta', {
    value: Object.freeze({ invoke, listen, once, Channel, page }),
    writable: false,
  });
  wait({ t: 'ready', page });
})();
