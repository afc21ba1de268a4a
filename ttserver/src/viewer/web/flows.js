// The flows pages: per flow name the count, the duration percentiles and the
// transactions that arrived with malformed frames from their sender; one flow's
// throughput and latency over time (an SVG drawn here, nothing fetched) and its
// slowest transactions. Uses the helpers of app.js (el, api, duration, ...).
'use strict';

const flowHref = (key) => '#/flow/' + key;
const SVG_NS = 'http://www.w3.org/2000/svg';

function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  for (const c of children) e.append(typeof c === 'string' ? document.createTextNode(c) : c);
  return e;
}

function showError(id, e) {
  $(id).textContent = e.message;
  $(id).hidden = false;
}

async function loadFlows() {
  $('flows-error').hidden = true;
  try {
    const answer = await api('/api/flows');
    const rows = answer.flows.map((f) => el('tr', { 'data-key': f.key, onclick: () => { location.hash = flowHref(f.key); } },
      el('td', {}, flowNameLink(flowHref(f.key), f.name)),
      el('td', { class: 'num' }, f.transactions),
      el('td', { class: 'num p50' }, duration(f.p50Ms)),
      el('td', { class: 'num p95' }, duration(f.p95Ms)),
      el('td', { class: 'num p99' }, duration(f.p99Ms)),
      el('td', { class: 'num' }, duration(f.maxMs)),
      el('td', { class: 'num' }, f.errors ? el('span', { class: 'badge error' }, String(f.errors)) : '0'),
      el('td', { class: 'num' }, f.open)));
    $('flows').tBodies[0].replaceChildren(...rows);
    $('flows-omitted').hidden = !answer.omittedTransactions;
    $('flows-omitted').textContent = answer.omittedTransactions + ' transactions of further flow names are not listed.';
  } catch (e) {
    showError('flows-error', e);
  }
}

// Runs of consecutive values that are not null, each as [index, value] pairs: a line
// is drawn along each run, so that buckets without transactions stay a gap.
function runsOf(values) {
  const runs = [];
  values.forEach((v, i) => {
    if (v === null) return;
    const run = runs.length && runs[runs.length - 1];
    if (run && run[run.length - 1][0] === i - 1) run.push([i, v]);
    else runs.push([[i, v]]);
  });
  return runs;
}

// One panel of the chart: bars or lines over the buckets on one scale (a bucket
// without transactions has no value: null, and nothing is drawn there), its label (text,
// or a list of texts and coloured words naming the lines) and largest value above it.
// Hovering a bar or a point shows its bucket and value.
function chartPanel(top, height, width, label, format, shapes, bucketTitle) {
  const max = Math.max(0, ...shapes.flatMap((s) => s.values.filter((v) => v !== null)));
  const y = (v) => top + height - (max > 0 ? (v / max) * height : 0);
  const group = svg('g', { class: 'panel' },
    svg('text', { x: 4, y: top - 6, class: 'label' }, ...[].concat(label, ' (top ' + format(max) + ')')),
    svg('line', { x1: 0, y1: top, x2: 0, y2: top + height, class: 'axis' }),
    svg('line', { x1: 0, y1: top + height, x2: width, y2: top + height, class: 'axis' }));
  for (const shape of shapes) {
    const step = width / shape.values.length;
    const title = (i, v) => svg('title', {}, bucketTitle(i) + ': ' + shape.name + ' ' + format(v));
    if (shape.bars) {
      group.append(svg('g', { class: shape.class }, ...runsOf(shape.values).flat().map(([i, v]) =>
        svg('rect', { x: i * step + step * 0.1, y: y(v), width: step * 0.8, height: top + height - y(v) }, title(i, v)))));
      continue;
    }
    for (const run of runsOf(shape.values)) {
      const points = run.map(([i, v]) => (i * step + step / 2).toFixed(1) + ',' + y(v).toFixed(1));
      group.append(svg('polyline', { class: shape.class, points: points.join(' ') }));
    }
    // A run of one point shows no line: the points are marked too.
    group.append(svg('g', { class: shape.class }, ...runsOf(shape.values).flat().map(([i, v]) =>
      svg('circle', { cx: i * step + step / 2, cy: y(v), r: 2.5 }, title(i, v)))));
  }
  return group;
}

// A tick's time, short enough for five side by side: the time of day (to the
// millisecond only for buckets under a second), and the date too when the chart spans
// more than a day.
function tickText(ms, series) {
  const d = new Date(ms);
  let text = d.toLocaleTimeString(undefined, { hour12: false });
  if (series.bucketMs < 1000) text += '.' + String(d.getMilliseconds()).padStart(3, '0');
  return series.bucketMs * series.buckets.length > 86400000 ? d.toLocaleDateString() + ' ' + text : text;
}

// Time ticks under the chart: about five, on bucket edges, and what the axis shows.
function timeTicks(series, width, y) {
  const n = series.buckets.length;
  const every = Math.max(1, Math.ceil(n / 5));
  const ticks = [];
  for (let i = 0; i <= n; i += every) {
    const x = (i / n) * width;
    const anchor = i === 0 ? 'start' : i === n ? 'end' : 'middle';
    ticks.push(svg('line', { x1: x, y1: y - 14, x2: x, y2: y - 10, class: 'axis' }),
      svg('text', { x, y, class: 'label tick', 'text-anchor': anchor }, tickText(series.fromMs + series.bucketMs * i, series)));
  }
  const day = new Date(series.fromMs).toLocaleDateString();
  ticks.push(svg('text', { x: width, y: y + 18, class: 'label axis-title', 'text-anchor': 'end' },
    'start time (local), from ' + day));
  return svg('g', { class: 'ticks' }, ...ticks);
}

// Throughput (transactions started per second, over buckets of at least a second)
// above; the mean and the longest duration of the transactions started in each bucket
// below; the buckets' start times along the bottom.
function flowChart(series) {
  const width = 800, panel = 100, gap = 40, height = 2 * panel + 2 * gap + 48;
  const b = series.buckets;
  const filled = (f) => (x) => (x.count > 0 ? f(x) : null);
  const seconds = series.bucketMs / 1000;
  const bucketTitle = (i) => localTime(series.fromMs + series.bucketMs * i) + ' + ' +
    (seconds < 60 ? seconds + ' s' : seconds / 60 + ' min') + ' (' + b[i].count + ' started)';
  return svg('svg', { viewBox: '0 0 ' + width + ' ' + height, class: 'flow-chart', role: 'img' },
    chartPanel(gap / 2, panel, width, 'transactions started per second, per ' +
      (seconds < 60 ? seconds + ' s' : seconds / 60 + ' min'), (v) => v.toFixed(2),
      [{ values: b.map(filled((x) => x.count / seconds)), bars: true, class: 'throughput', name: 'per second' }],
      bucketTitle),
    chartPanel(panel + gap * 1.5, panel, width, ['duration: ', svg('tspan', { class: 'mean' }, 'mean'), ' and ',
      svg('tspan', { class: 'longest' }, 'longest')], duration,
      [{ values: b.map(filled((x) => x.maxMs)), class: 'longest', name: 'longest' },
        { values: b.map(filled((x) => x.meanMs)), class: 'mean', name: 'mean' }], bucketTitle),
    timeTicks(series, width, height - 24));
}

async function loadFlow(key) {
  $('f-error').hidden = true;
  $('f-title').textContent = '';
  for (const id of ['f-summary', 'f-chart']) $(id).replaceChildren();
  $('slowest').tBodies[0].replaceChildren();
  try {
    const answer = await api('/api/flow', { key });
    const f = answer.flow;
    $('f-title').textContent = f.name || '(no name)';
    const facts = [['Transactions', f.transactions], ['p50', duration(f.p50Ms)], ['p95', duration(f.p95Ms)],
      ['p99', duration(f.p99Ms)], ['Longest', duration(f.maxMs)], ['With bad frames', f.errors], ['Open', f.open]];
    $('f-summary').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, String(v))]));
    $('f-chart').replaceChildren(flowChart(answer.series));
    $('slowest').tBodies[0].replaceChildren(...answer.slowest.map((t) =>
      el('tr', { 'data-flow-id': t.flowId, onclick: () => { location.hash = transactionHref(t.flowId); } },
        el('td', {}, localTime(t.startMs)),
        el('td', { class: 'num' }, duration(t.durationMs)),
        el('td', { class: 'mono' }, el('a', { href: transactionHref(t.flowId) }, t.flowId)),
        el('td', { class: 'num' }, t.eventCount),
        el('td', {}, ...stateBadges(t)))));
  } catch (e) {
    showError('f-error', e);
  }
}
