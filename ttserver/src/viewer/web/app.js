// The transaction viewer: a list with search, one transaction's timeline and the path
// of linked flows. Every stored value is put into the page as text (textContent),
// never as markup.
'use strict';

const PAGE_SIZE = 25;
const POLL_MS = 2000;

const $ = (id) => document.getElementById(id);

// An element with attributes and children; strings become text nodes.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k === 'onclick') e.addEventListener('click', v);
    else e.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
  return e;
}

async function api(path, params) {
  const query = new URLSearchParams(params || {});
  const res = await fetch(path + '?' + query.toString(), { cache: 'no-store' });
  if (res.status === 401) {
    showLogin();
    throw new Error('login required');
  }
  const body = await res.json().catch(() => ({ error: 'unreadable answer (' + res.status + ')' }));
  if (!res.ok) throw new Error(body.error || 'request failed (' + res.status + ')');
  return body;
}

const transactionHref = (flowId) => '#/t/' + encodeURIComponent(flowId);
const duration = (ms) => (ms < 1000 ? ms.toFixed(3) + ' ms' : (ms / 1000).toFixed(3) + ' s');
const localTime = (ms) => new Date(ms).toLocaleString(undefined, { hour12: false }) + '.' +
  String(Math.floor(ms % 1000)).padStart(3, '0');

// A link showing a flow name on one line, cut when long; the whole name on hover.
const flowNameLink = (href, name, attrs) =>
  el('a', { href, class: 'name', title: name || '(no name)', ...(attrs || {}) }, name || '(no name)');

function stateBadges(t) {
  const badges = [];
  if (t.errors > 0) badges.push(el('span', { class: 'badge error', title: 'malformed frames from its sender while it arrived' }, 'error ×' + t.errors));
  badges.push(t.ended ? el('span', { class: 'badge ok' }, 'ended') : el('span', { class: 'badge open' }, 'open'));
  return badges;
}

// ---- The list ------------------------------------------------------------------------

const list = { params: {}, offset: 0, seen: new Set(), timer: null };

function searchParams() {
  const form = $('search');
  const params = {};
  for (const name of ['flowName', 'flowId', 'messageId', 'zkmbid', 'sfid']) {
    const v = form.elements[name].value.trim();
    if (v) params[name] = v;
  }
  for (const name of ['from', 'to']) {
    const v = form.elements[name].value;
    if (v) params[name] = String(Math.floor(new Date(v).getTime() / 1000));  // local time as typed
  }
  return params;
}

async function loadList(live) {
  try {
    const page = await api('/api/transactions', { ...list.params, offset: list.offset, limit: PAGE_SIZE });
    $('list-error').hidden = true;
    const rows = page.transactions.map((t) => {
      const row = el('tr', { 'data-flow-id': t.flowId, onclick: () => { location.hash = transactionHref(t.flowId); } },
        el('td', {}, localTime(t.startMs)),
        el('td', {}, flowNameLink(transactionHref(t.flowId), t.flowName)),
        el('td', { class: 'mono' }, t.flowId),
        el('td', {}, t.server + (t.queueManager ? ' / ' + t.queueManager : '')),
        el('td', {}, t.executionGroup),
        el('td', { class: 'num' }, duration(t.durationMs)),
        el('td', { class: 'num' }, t.eventCount),
        el('td', {}, ...stateBadges(t)));
      if (live && !list.seen.has(t.flowId)) row.classList.add('new');
      return row;
    });
    page.transactions.forEach((t) => list.seen.add(t.flowId));
    $('transactions').tBodies[0].replaceChildren(...rows);
    $('newer').disabled = list.offset === 0;
    $('older').disabled = !page.more;
    const first = page.transactions.length ? list.offset + 1 : 0;
    $('page').textContent = first + '–' + (list.offset + page.transactions.length);
    $('status').textContent = 'updated ' + new Date().toLocaleTimeString(undefined, { hour12: false }) +
      (page.malformedFrames ? ' · ' + page.malformedFrames + ' malformed frames received' : '');
  } catch (e) {
    // The error alone: rows from an earlier answer would pass for the store's contents.
    $('transactions').tBodies[0].replaceChildren();
    $('list-error').textContent = e.message;
    $('list-error').hidden = false;
  }
}

// ---- One transaction ------------------------------------------------------------------

function eventLabel(e) {
  return e.queueName ? e.typeName + ' · ' + e.queueName : e.typeName;
}

function showEvent(e, row) {
  document.querySelectorAll('.wf-row.selected').forEach((r) => r.classList.remove('selected'));
  row.classList.add('selected');
  const ids = [['Type', e.typeName + ' (type ' + e.type + ')'], ['Time', e.time],
    ['TransactionID', e.transactionId], ['HorizontalLinkID', e.horizontalLinkId],
    ['VerticalLinkID', e.verticalLinkId], ['MessageID', e.messageId], ['ZKMBID', e.zkmbid], ['SFID', e.sfid]];
  const detail = $('event-detail');
  detail.replaceChildren(el('h3', {}, 'Event: ' + eventLabel(e)),
    el('table', {}, el('tbody', {}, ...ids.filter(([, v]) => v !== '').map(([k, v]) =>
      el('tr', {}, el('th', {}, k), el('td', { class: 'mono' }, String(v)))))));
  for (const list of ['TransactionData', 'HorizontalStitchIDs', 'VerticalStitchIDs', 'HorizontalContext', 'VerticalContext']) {
    if (!e[list].length) continue;
    detail.append(el('h4', {}, list), el('table', {}, el('tbody', {}, ...e[list].map((v) =>
      el('tr', {}, el('th', {}, v.name), el('td', { class: 'mono' }, v.value))))));
  }
  detail.hidden = false;
}

// One row per event on a shared time axis; a bar lasts until the next event.
function waterfall(events) {
  const t0 = events[0].ms;
  const span = Math.max(events[events.length - 1].ms - t0, 0.001);
  const box = el('div', { class: 'waterfall' });
  events.forEach((e, i) => {
    const end = i + 1 < events.length ? events[i + 1].ms : e.ms;
    const bar = el('div', { class: 'wf-bar type-' + e.type, title: e.time });
    bar.style.left = ((e.ms - t0) / span) * 100 + '%';
    bar.style.width = ((end - e.ms) / span) * 100 + '%';
    const row = el('div', { class: 'wf-row', 'data-type': String(e.type) },
      el('div', { class: 'wf-label' }, eventLabel(e)), el('div', { class: 'wf-track' }, bar),
      el('div', { class: 'wf-time' }, '+' + duration(e.ms - t0)));
    row.addEventListener('click', () => showEvent(e, row));
    box.append(row);
  });
  return box;
}

// The linked flows on one time axis, each a link to its own timeline.
function pathView(path, current) {
  if (path.flows.length < 2) return el('p', {}, 'No other flow shares a message id, ZKMBID or SFID with this one.');
  const t0 = Math.min(...path.flows.map((f) => f.startMs));
  const t1 = Math.max(...path.flows.map((f) => f.startMs + f.durationMs));
  const span = Math.max(t1 - t0, 0.001);
  const box = el('div', { class: 'waterfall path' });
  for (const f of path.flows) {
    const bar = el('div', { class: 'wf-bar type-' + (f.flowId === current ? 0 : 2) });
    bar.style.left = ((f.startMs - t0) / span) * 100 + '%';
    bar.style.width = (f.durationMs / span) * 100 + '%';
    const label = flowNameLink(transactionHref(f.flowId), f.flowName,
      { class: 'name ' + (f.flowId === current ? 'current-flow' : 'path-link') });
    box.append(el('div', { class: 'wf-row' + (f.flowId === current ? ' current' : ''),
      title: f.flowId + ' on ' + f.server + ' / ' + f.executionGroup },
    el('div', { class: 'wf-label' }, label, ' ', el('span', { class: 'mono' }, f.server)),
    el('div', { class: 'wf-track' }, bar), el('div', { class: 'wf-time' }, '+' + duration(f.startMs - t0))));
  }
  const names = new Map(path.flows.map((f) => [f.flowId, f.flowName || f.flowId]));
  const links = el('ul', { class: 'links' }, ...path.links.map((l) =>
    el('li', {}, names.get(l.from) + ' → ' + names.get(l.to) + ' via ' + l.kind + ' ', el('span', { class: 'mono' }, l.value))));
  const wrap = el('div', {}, box, links);
  if (path.truncated) wrap.append(el('p', {}, 'The path goes on beyond the flows shown.'));
  return wrap;
}

async function loadTransaction(flowId) {
  $('t-title').textContent = flowId;
  for (const id of ['t-summary', 'waterfall', 'path']) $(id).replaceChildren();
  $('event-detail').hidden = true;
  $('t-error').hidden = true;
  try {
    const [one, path] = await Promise.all([api('/api/transaction', { flowId }), api('/api/path', { flowId })]);
    const t = one.transaction;
    $('t-title').textContent = t.flowName || '(no name)';
    const facts = [['FlowID', t.flowId], ['Server', t.server], ['Queue manager', t.queueManager],
      ['Execution group', t.executionGroup], ['Component', t.component], ['Start', localTime(t.startMs)],
      ['Duration', duration(t.durationMs)], ['Events', t.eventCount]];
    $('t-summary').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, String(v))]),
      el('dt', {}, 'State'), el('dd', {}, ...stateBadges(t)));
    $('waterfall').replaceChildren(waterfall(one.events));
    $('path').replaceChildren(pathView(path, t.flowId));
  } catch (e) {
    $('t-error').textContent = e.message;
    $('t-error').hidden = false;
  }
}

// ---- Login (asked only by a viewer served with a password file) ------------------------

function showLogin() {
  for (const v of VIEWS) $(v.id).hidden = true;
  $('logout').hidden = true;
  $('login-view').hidden = false;
}

async function logIn(form) {
  const body = new URLSearchParams({ user: form.elements.user.value, password: form.elements.password.value });
  form.elements.password.value = '';
  const res = await fetch('/api/login', { method: 'POST', body, cache: 'no-store' });
  const answer = await res.json().catch(() => ({ error: 'unreadable answer (' + res.status + ')' }));
  if (!res.ok) {
    $('login-error').textContent = answer.error || 'login failed (' + res.status + ')';
    $('login-error').hidden = false;
    return;
  }
  $('login-error').hidden = true;
  $('login-view').hidden = true;
  $('logout').hidden = false;
  route();
}

async function logOut() {
  await fetch('/api/logout', { method: 'POST', cache: 'no-store' }).catch(() => {});
  showLogin();
}

// ---- Routing and live updates ------------------------------------------------------------

// The views by address; the first whose pattern matches is shown (the list otherwise).
const VIEWS = [
  { pattern: /^#\/t\/(.+)$/, id: 'transaction-view', load: (m) => loadTransaction(decodeURIComponent(m[1])) },
  { pattern: /^#\/flows$/, id: 'flows-view', load: () => loadFlows() },
  { pattern: /^#\/flow\/(h?[0-9a-f]*)$/, id: 'flow-view', load: (m) => loadFlow(m[1]) },
  { pattern: /^/, id: 'list-view', load: () => loadList(false) },
];

function route() {
  $('login-view').hidden = true;
  const view = VIEWS.find((v) => v.pattern.test(location.hash));
  for (const v of VIEWS) $(v.id).hidden = v !== view;
  view.load(location.hash.match(view.pattern));
}

document.addEventListener('DOMContentLoaded', () => {
  $('search').addEventListener('submit', (ev) => {
    ev.preventDefault();
    list.params = searchParams();
    list.offset = 0;
    loadList(false);
  });
  $('search').addEventListener('reset', () => {
    list.params = {};
    list.offset = 0;
    loadList(false);
  });
  $('newer').addEventListener('click', () => { list.offset = Math.max(0, list.offset - PAGE_SIZE); loadList(false); });
  $('older').addEventListener('click', () => { list.offset += PAGE_SIZE; loadList(false); });
  $('login').addEventListener('submit', (ev) => { ev.preventDefault(); logIn(ev.target); });
  $('logout').addEventListener('click', logOut);
  window.addEventListener('hashchange', route);
  // New transactions appear while the list is shown; the first page keeps the newest.
  list.timer = setInterval(() => { if (!$('list-view').hidden) loadList(true); }, POLL_MS);
  route();
});
