// An independent reader of ttserver's OTLP export, built on the protobuf definitions
// of OpenTelemetry's own JavaScript packages (the generated root of
// @opentelemetry/otlp-transformer). It prints every span in one plain shape, whatever
// the encoding, so that the test compares them with the store.
//   node otlp_decoder.js MODULES decode FILE protobuf|json
//   node otlp_decoder.js MODULES serve PORTFILE LOGFILE ok|fail|reject|busy
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const [modules, command, ...args] = process.argv.slice(2);
const root = require(path.join(modules, '@opentelemetry/otlp-transformer/build/src/generated/root.js'));
const v1 = root.opentelemetry.proto.collector.trace.v1;
const Request = v1.ExportTraceServiceRequest;
const Response = v1.ExportTraceServiceResponse;

const hex = (bytes) => Buffer.from(bytes || []).toString('hex');
const value = (v) => {
  if (v.stringValue !== undefined && v.stringValue !== null && v.value === 'stringValue') return v.stringValue;
  if (v.intValue !== undefined && v.intValue !== null && v.value === 'intValue') return Number(v.intValue);
  throw new Error('unexpected attribute value ' + JSON.stringify(v));
};
// Attributes as an object; a key given twice is an error.
const attributes = (list) => {
  const out = {};
  for (const kv of list || []) {
    if (kv.key in out) throw new Error('attribute ' + kv.key + ' given twice');
    out[kv.key] = value(kv.value);
  }
  return out;
};

// The decoded request as a list of spans, each with its resource's attributes.
function spansOf(request) {
  const spans = [];
  for (const rs of request.resourceSpans) {
    const resource = attributes(rs.resource && rs.resource.attributes);
    for (const ss of rs.scopeSpans) {
      if (!ss.scope || ss.scope.name !== 'trelmon.ttserver') throw new Error('scope missing');
      for (const s of ss.spans) {
        spans.push({
          resource,
          traceId: hex(s.traceId),
          spanId: hex(s.spanId),
          parentSpanId: hex(s.parentSpanId),
          name: s.name,
          kind: s.kind,
          start: String(s.startTimeUnixNano),
          end: String(s.endTimeUnixNano),
          attributes: attributes(s.attributes),
          events: s.events.map((e) => ({ time: String(e.timeUnixNano), name: e.name, attributes: attributes(e.attributes) })),
          links: s.links.map((l) => ({ traceId: hex(l.traceId), spanId: hex(l.spanId), attributes: attributes(l.attributes) })),
        });
      }
    }
  }
  return spans;
}

const decodeProtobuf = (bytes) => Request.decode(bytes);

// OTLP's JSON encoding gives ids in hexadecimal; the generated code reads bytes as
// base64, so ids are checked and turned over first. Every key must be one the
// definitions know: encode the message again and compare what comes back.
function decodeJson(text) {
  const doc = JSON.parse(text);
  const idPattern = { traceId: /^[0-9a-f]{32}$/, spanId: /^[0-9a-f]{16}$/, parentSpanId: /^[0-9a-f]{16}$/ };
  const turnIds = (o) => {
    for (const [key, pattern] of Object.entries(idPattern)) {
      if (!(key in o)) continue;
      if (!pattern.test(o[key])) throw new Error(key + ' is not lowercase hexadecimal: ' + o[key]);
      o[key] = Buffer.from(o[key], 'hex').toString('base64');
    }
  };
  for (const rs of doc.resourceSpans || [])
    for (const ss of rs.scopeSpans || [])
      for (const s of ss.spans || []) {
        turnIds(s);
        for (const l of s.links || []) turnIds(l);
      }
  // fromObject takes the JSON mapping's forms (64-bit integers as strings among them).
  const message = Request.fromObject(doc);
  const back = Request.toObject(message, { longs: String, enums: Number, bytes: String, defaults: false, arrays: true, oneofs: false });
  const known = (a, b, where) => {
    if (Array.isArray(a)) return a.forEach((x, i) => known(x, b[i], where + '[' + i + ']'));
    if (a === null || typeof a !== 'object') return;
    for (const key of Object.keys(a)) {
      if (b === undefined || !(key in b)) throw new Error('unknown or empty field ' + where + '.' + key);
      known(a[key], b[key], where + '.' + key);
    }
  };
  known(doc, back, 'request');
  return message;
}

if (command === 'decode') {
  const [file, encoding] = args;
  const bytes = fs.readFileSync(file);
  const request = encoding === 'json' ? decodeJson(bytes.toString('utf8')) : decodeProtobuf(bytes);
  process.stdout.write(JSON.stringify({ spans: spansOf(request) }) + '\n');
} else if (command === 'serve') {
  // A collector on a free loopback port: each POST is decoded and logged as one line
  // (its path, the headers that are not HTTP's own, the service of each resource entry,
  // its spans); the answer is the mode's.
  const [portFile, logFile, mode] = args;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      let line;
      try {
        if (req.method !== 'POST') throw new Error('request to ' + req.method + ' ' + req.url);
        if (req.headers['content-type'] !== 'application/x-protobuf') throw new Error('content type ' + req.headers['content-type']);
        const request = decodeProtobuf(body);
        const headers = {};
        for (const [name, value] of Object.entries(req.headers))
          if (!['host', 'content-type', 'content-length', 'accept', 'user-agent', 'connection', 'accept-encoding'].includes(name))
            headers[name] = value;
        const services = request.resourceSpans.map((rs) => attributes(rs.resource && rs.resource.attributes)['service.name']);
        line = { path: req.url, headers, services, bytes: body.length, spans: spansOf(request) };
      } catch (e) {
        line = { error: String(e) };
      }
      fs.appendFileSync(logFile, JSON.stringify(line) + '\n');
      if (mode === 'fail') { res.writeHead(400); return res.end('bad request'); }
      if (mode === 'busy') { res.writeHead(503); return res.end('busy'); }
      const answer = mode === 'reject'
        ? Response.encode({ partialSuccess: { rejectedSpans: 2, errorMessage: 'too old' } }).finish()
        : Response.encode({}).finish();
      res.writeHead(200, { 'Content-Type': 'application/x-protobuf' });
      res.end(Buffer.from(answer));
    });
  });
  server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
  process.on('SIGTERM', () => server.close(() => process.exit(0)));
} else {
  throw new Error('unknown command ' + command);
}
