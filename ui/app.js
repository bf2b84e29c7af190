// A small page over the bridge: app information, settings, and a console for any command.
(() => {
  'use strict';
  const { invoke, listen } = window.quorvanta;
  const $ = (id) => document.getElementById(id);
  const show = (el, value, isError) => {
    el.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
    el.classList.toggle('error', !!isError);
  };
  const theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';

  async function loadInfo() {
    try {
      const info = await invoke('app_get_info');
      $('app-info').textContent = `${info.description} — version ${info.version}`;
    } catch (e) {
      show($('app-info'), 'app_get_info failed: ' + JSON.stringify(e), true);
    }
  }

  async function loadSettings() {
    const body = $('settings').querySelector('tbody');
    body.textContent = '';
    try {
      const settings = await invoke('settings_list');
      const rows = Array.isArray(settings) ? settings : Object.entries(settings || {}).map(([key, value]) => ({ key, value }));
      for (const s of rows) {
        const tr = document.createElement('tr');
        const k = document.createElement('td');
        const v = document.createElement('td');
        k.textContent = s.key;
        v.textContent = typeof s.value === 'string' ? s.value : JSON.stringify(s.value);
        tr.append(k, v);
        body.append(tr);
      }
    } catch (e) {
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      td.colSpan = 2;
      td.className = 'error';
      td.textContent = 'settings_list failed: ' + JSON.stringify(e);
      tr.append(td);
      body.append(tr);
    }
  }

  // The log is bounded: at most kLogLines short lines of events, and for each channel its counts
  // and the short lines of its last kChannelTail messages; it is drawn at most every 100 ms.
  const kLogLines = 200;
  const kChannelTail = 20;
  const kLineChars = 300;
  const clip = (text) => (text.length > kLineChars ? text.slice(0, kLineChars) + '…' : text);
  const events = [];
  const channelLogs = new Map();
  let drawScheduled = false;
  function draw() {
    drawScheduled = false;
    const parts = [];
    for (const [name, c] of channelLogs) {
      parts.push(`${name}: ${c.messages} messages, ${c.rows} rows, last ${c.last}`);
      for (const line of c.tail) parts.push('  ' + line);
    }
    $('events').textContent = parts.concat(events).join('\n');
  }
  function scheduleDraw() {
    if (drawScheduled) return;
    drawScheduled = true;
    setTimeout(draw, 100);
  }
  function logEvent(e) {
    events.unshift(clip(`${new Date().toISOString()}  ${e.event}  ${JSON.stringify(e.payload)}`));
    if (events.length > kLogLines) events.length = kLogLines;
    scheduleDraw();
  }
  // A channel message is summed up, never kept whole: a stream of rows keeps only its counts.
  function logChannel(name, m) {
    let c = channelLogs.get(name);
    if (!c) {
      c = { messages: 0, rows: 0, last: '', tail: [] };
      channelLogs.set(name, c);
    }
    c.messages++;
    const type = m && typeof m === 'object' && typeof m.type === 'string' ? m.type : typeof m;
    const rows = m && m.data && Array.isArray(m.data.rows) ? m.data.rows.length : 0;
    c.rows += rows;
    c.last = type;
    const summary = rows > 0 ? `rows: ${rows}` : JSON.stringify(m === undefined ? null : m);
    c.tail.push(clip(`${new Date().toISOString()}  ${type}  ${summary}`));
    if (c.tail.length > kChannelTail) c.tail.shift();
    scheduleDraw();
  }
  const watched = new Set();
  function watch(name) {
    if (!name || watched.has(name)) return;
    watched.add(name);
    listen(name, logEvent);
  }
  ['conn://status', 'execution-log', 'history-updated', 'redis://pubsub', 'backup://progress',
   'export://progress', 'import://progress', 'mcp://approvals', 'ssh-host-key-prompt'].forEach(watch);

  $('listen-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    watch($('event-name').value.trim());
    $('event-name').value = '';
  });

  let lastCall = 0;
  $('call-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const cmd = $('cmd').value.trim();
    let args;
    try {
      args = JSON.parse($('args').value || '{}');
    } catch (e) {
      show($('answer'), 'arguments are not valid JSON: ' + e.message, true);
      return;
    }
    // A member written as {"$channel": true} becomes a channel whose messages are shown as events.
    // A stream reports its failure as a final "error" message there, and answers null: the answer
    // box shows that error, whether it comes before the answer or after.
    const call = ++lastCall;
    let answered = null;
    let failure = null;
    const t0 = performance.now();
    const elapsed = () => `(${(performance.now() - t0).toFixed(1)} ms)`;
    const showFailure = () => show($('answer'), `error ${elapsed()}\n` + JSON.stringify(failure, null, 2), true);
    for (const [k, v] of Object.entries(args || {})) {
      if (v && typeof v === 'object' && v.$channel === true) {
        args[k] = new window.quorvanta.Channel((m) => {
          logChannel(`channel ${k}`, m);
          if (failure === null && m && typeof m === 'object' && m.type === 'error') {
            failure = m.data !== undefined && m.data !== null ? m.data : m;
            if (answered === true && call === lastCall) showFailure();
          }
        });
      }
    }
    try {
      const answer = await invoke(cmd, args);
      answered = true;
      if (failure !== null) showFailure();
      else show($('answer'), `ok ${elapsed()}\n` + JSON.stringify(answer, null, 2));
    } catch (e) {
      answered = false;
      show($('answer'), `error ${elapsed()}\n` + JSON.stringify(e, null, 2), true);
    }
  });

  ['app_get_info', 'app_get_version', 'app_get_install_location', 'files_get_size', 'settings_list',
   'settings_get', 'settings_set', 'connections_list', 'plugin:os|info', 'plugin:updater|check']
    .forEach((name) => { const o = document.createElement('option'); o.value = name; $('known-commands').append(o); });

  // Loaded again by the window after the page's process ended.
  const ended = /^#page-process-ended=(\w+)$/.exec(window.location.hash);
  if (ended) {
    const notice = $('notice');
    notice.textContent = ended[1] === 'memory'
      ? 'The page ran out of memory and was loaded again; what it showed before is gone.'
      : 'The page stopped unexpectedly and was loaded again; what it showed before is gone.';
    notice.hidden = false;
    history.replaceState(null, '', window.location.pathname);
  }

  (async () => {
    await loadInfo();
    await loadSettings();
    try { await invoke('window_reveal', { theme }); } catch (e) { console.error('window_reveal failed', e); }
  })();
})();
