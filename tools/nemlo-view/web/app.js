// The live page: one EventSource on /events. The first event is a snapshot
// of every host and sensor (or, after a reconnect, the events missed since
// the last one seen); then every value, sensor and host change as it comes.
(function () {
  'use strict';

  const main = document.getElementById('hosts');
  const connection = document.getElementById('connection');
  const brokersText = document.getElementById('brokers');
  let windowMs = 300000;
  let maxPoints = 4096;
  const hosts = new Map();    // host name -> {el, list, badge, online, known, sensors}
  const brokers = new Map();  // "host:port" -> connected
  const dirty = new Set();
  let lastEventId = 0;
  let drawing = false;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function setBadge(badge, text) {
    badge.textContent = text;
    badge.className = 'badge ' + text.replace(/ /g, '-');
  }

  function showBrokers() {
    const parts = [];
    for (const [name, up] of brokers) parts.push(name + (up ? ' connected' : ' not connected'));
    brokersText.textContent = parts.join(', ');
  }

  function host(name) {
    let h = hosts.get(name);
    if (h) return h;
    const empty = document.getElementById('empty');
    if (empty) empty.remove();
    const section = el('section', 'host');
    section.dataset.host = name;
    const title = el('h2');
    title.append(el('span', 'name', name));
    const badge = el('span', 'badge', 'unknown');
    title.append(badge);
    const list = el('div', 'sensors');
    section.append(title, list);
    // Hosts in name order.
    const after = [...hosts.keys()].filter((n) => n > name).sort()[0];
    main.insertBefore(section, after ? hosts.get(after).el : null);
    h = {el: section, list: list, badge: badge, online: false, known: false, sensors: new Map()};
    hosts.set(name, h);
    return h;
  }

  function setHost(record) {
    const h = host(record.host);
    h.online = record.online;
    h.known = record.known;
    h.el.dataset.online = record.known ? String(record.online) : 'unknown';
    setBadge(h.badge, record.known ? (record.online ? 'online' : 'offline') : 'unknown');
    for (const s of h.sensors.values()) showState(h, s);
  }

  function showState(h, s) {
    const state = h.known && !h.online ? 'offline' : s.record.state;
    s.el.dataset.state = state;
    setBadge(s.stateBadge, state);
    s.stateBadge.title = s.record.reason || '';
    s.droppedBadge.hidden = !s.record.dropped;
    s.droppedBadge.textContent = 'dropped ' + s.record.dropped;
  }

  function detail(dl, name) {
    dl.append(el('dt', '', name));
    const dd = el('dd');
    dl.append(dd);
    return dd;
  }

  function sensor(hostName, name) {
    const h = host(hostName);
    let s = h.sensors.get(name);
    if (s) return s;
    const card = el('article', 'sensor');
    card.dataset.host = hostName;
    card.dataset.sensor = name;
    const head = el('header');
    const stateBadge = el('span', 'badge', 'online');
    const droppedBadge = el('span', 'badge dropped');
    droppedBadge.hidden = true;
    head.append(el('h3', '', name), stateBadge, droppedBadge);
    const now = el('div', 'now');
    const value = el('span', 'value', '–');
    const time = el('span', 'time', '');
    now.append(value, time);
    const plot = el('div', 'plot');
    const dl = el('dl', 'details');
    s = {
      el: card, stateBadge: stateBadge, droppedBadge: droppedBadge, value: value, time: time, plotEl: plot,
      seq: detail(dl, 'seq'), gaps: detail(dl, 'gaps'), hello: detail(dl, 'hello'), where: detail(dl, 'port'),
      xs: [], ys: [], uplot: null, record: {state: 'online', dropped: 0},
    };
    card.append(head, now, plot, dl);
    const after = [...h.sensors.keys()].filter((n) => n > name).sort()[0];
    h.list.insertBefore(card, after ? h.sensors.get(after).el : null);
    h.sensors.set(name, s);
    s.uplot = new uPlot({
      width: Math.max(200, plot.clientWidth || 300), height: 150,
      legend: {show: false}, cursor: {show: false},
      scales: {x: {time: true}},
      series: [{}, {label: name, stroke: '#1f6fb2', width: 1.5, points: {show: false}}],
      axes: [{size: 30}, {size: 50}],
    }, [s.xs, s.ys], plot);
    return s;
  }

  function setSensor(record, points) {
    const s = sensor(record.host, record.sensor);
    s.record = record;
    if (record.value !== null) showValue(s, record.value, record.time);
    s.seq.textContent = record.seq + ' (epoch ' + record.epoch + '), ' + record.values + ' values' +
        (record.duplicates ? ', ' + record.duplicates + ' again' : '');
    if (record.missing) {
      const last = record.recent_gaps[record.recent_gaps.length - 1];
      s.gaps.textContent = record.missing + ' missing in ' + record.gaps + ' gaps' +
          (last ? '; last ' + last.first + (last.last !== last.first ? '-' + last.last : '') : '');
    } else {
      s.gaps.textContent = 'none';
    }
    if (record.epochs) s.gaps.textContent += '; ' + record.epochs + ' new epochs';
    if (record.info) {
      s.hello.textContent = record.info.hello;
      s.where.textContent = record.info.port + ', address ' + record.info.address;
    }
    showState(hosts.get(record.host), s);
    if (points) {
      s.xs.length = 0;
      s.ys.length = 0;
      for (const p of points) {
        s.xs.push(p[0] / 1000);
        s.ys.push(p[1]);
      }
      redraw(s);
    }
  }

  function showValue(s, value, time) {
    s.value.textContent = String(value);
    s.time.textContent = time ? time.slice(11, 23) + ' UTC' : '';
  }

  function addValue(v) {
    const s = sensor(v.host, v.sensor);
    s.record.value = v.value;
    s.record.seq = v.seq;
    s.record.epoch = v.epoch;
    s.record.values = (s.record.values || 0) + 1;
    showValue(s, v.value, new Date(v.t).toISOString());
    s.seq.textContent = v.seq + ' (epoch ' + v.epoch + '), ' + s.record.values + ' values';
    s.xs.push(v.t / 1000);
    s.ys.push(v.value);
    const oldest = v.t / 1000 - windowMs / 1000;
    let drop = 0;
    while (drop < s.xs.length && (s.xs[drop] < oldest || s.xs.length - drop > maxPoints)) drop++;
    if (drop) {
      s.xs.splice(0, drop);
      s.ys.splice(0, drop);
    }
    redraw(s);
  }

  function redraw(s) {
    dirty.add(s);
    if (drawing) return;
    drawing = true;
    requestAnimationFrame(() => {
      drawing = false;
      for (const d of dirty) d.uplot.setData([d.xs, d.ys]);
      dirty.clear();
    });
  }

  function snapshot(data) {
    windowMs = data.window_ms || windowMs;
    maxPoints = data.max_points || maxPoints;
    for (const h of hosts.values()) {
      for (const s of h.sensors.values()) s.uplot.destroy();
      h.el.remove();
    }
    hosts.clear();
    brokers.clear();
    for (const b of data.brokers) brokers.set(b.broker, b.connected);
    showBrokers();
    for (const h of data.hosts) {
      setHost(h);
      for (const s of h.sensors) setSensor(s, s.points);
    }
  }

  function handler(fn) {
    return (e) => {
      lastEventId = Number(e.lastEventId) || lastEventId;
      fn(JSON.parse(e.data));
    };
  }

  const source = new EventSource('/events');
  source.addEventListener('snapshot', handler(snapshot));
  source.addEventListener('value', handler(addValue));
  source.addEventListener('sensor', handler((r) => setSensor(r, null)));
  source.addEventListener('host', handler(setHost));
  source.addEventListener('broker', handler((b) => {
    brokers.set(b.broker, b.connected);
    showBrokers();
  }));
  source.onopen = () => setBadge(connection, 'live');
  source.onerror = () => setBadge(connection, 'reconnecting');

  window.addEventListener('resize', () => {
    for (const h of hosts.values()) {
      for (const s of h.sensors.values()) {
        s.uplot.setSize({width: Math.max(200, s.plotEl.clientWidth), height: 150});
      }
    }
  });

  // For scripted checks: what each plot holds.
  window.nemloView = {
    lastEventId: () => lastEventId,
    sensors: () => {
      const out = [];
      for (const [hostName, h] of hosts) {
        for (const [name, s] of h.sensors) {
          const ys = s.uplot.data[1];
          out.push({
            host: hostName, sensor: name, state: s.el.dataset.state, hostOnline: h.el.dataset.online,
            plotted: ys.length, last: ys.length ? ys[ys.length - 1] : null, shown: s.value.textContent,
          });
        }
      }
      return out;
    },
  };
})();
