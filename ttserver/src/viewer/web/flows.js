// The flows pages: per flow name the count, the duration percentiles and the errors;
// one flow's throughput and latency over time (an SVG drawn here, nothing fetched) and
// its slowest transactions. Uses the helpers of app.js (el, api, duration, ...).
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

// One panel of the chart: bars or lines over the buckets on one scale (a bucket
// without transactions has no value: null), its label and largest value above it.
function chartPanel(top, height, width, label, format, shapes) {
  const max = Math.max(0, ...shapes.flatMap((s) => s.values.filter((v) => v !== null)));
  const y = (v) => top + height - (max > 0 ? (v / max) * height : 0);
  const group = svg('g', { class: 'panel' },
    svg('text', { x: 4, y: top - 6, class: 'label' }, label + ' (top ' + format(max) + ')'),
    svg('line', { x1: 0, y1: top + height, x2: width, y2: top + height, class: 'axis' }));
  for (const shape of shapes) {
    const step = width / shape.values.length;
    const drawn = shape.values.map((v, i) => [i * step, v]).filter(([, v]) => v !== null);
    if (shape.bars) {
      group.append(svg('g', { class: shape.class }, ...drawn.map(([x, v]) =>
        svg('rect', { x: x + step * 0.1, y: y(v), width: step * 0.8, height: top + height - y(v) }))));
    } else {
      const points = drawn.map(([x, v]) => (x + step / 2).toFixed(1) + ',' + y(v).toFixed(1));
      group.append(svg('polyline', { class: shape.class, points: points.join(' ') }));
      // A line of one point shows nothing: mark the points too.
      group.append(svg('g', { class: shape.class }, ...drawn.map(([x, v]) =>
        svg('circle', { cx: x + step / 2, cy: y(v), r: 2.5 }))));
    }
  }
  return group;
}

// Throughput (transactions started per second) above; the mean and the longest
// duration of the transactions started in each bucket below.
function flowChart(series) {
  const width = 800, panel = 100, gap = 40, height = 2 * panel + 2 * gap + 20;
  const b = series.buckets;
  const filled = (f) => (x) => (x.count > 0 ? f(x) : null);
  return svg('svg', { viewBox: '0 0 ' + width + ' ' + height, class: 'flow-chart', role: 'img' },
    chartPanel(gap / 2, panel, width, 'transactions per second', (v) => v.toFixed(2),
      [{ values: b.map(filled((x) => x.count / (series.bucketMs / 1000))), bars: true, class: 'throughput' }]),
    chartPanel(panel + gap * 1.5, panel, width, 'duration: mean and longest', duration,
      [{ values: b.map(filled((x) => x.maxMs)), class: 'longest' }, { values: b.map(filled((x) => x.meanMs)), class: 'mean' }]),
    svg('text', { x: 4, y: height - 6, class: 'label' }, localTime(series.fromMs)),
    svg('text', { x: width - 4, y: height - 6, class: 'label end' },
      localTime(series.fromMs + series.bucketMs * b.length)));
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
      ['p99', duration(f.p99Ms)], ['Longest', duration(f.maxMs)], ['Errors', f.errors], ['Open', f.open]];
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
