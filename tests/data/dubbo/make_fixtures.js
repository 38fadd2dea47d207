#!/usr/bin/env node
// Writes tests/data/pcaps/dubbo/dubbo2_hessian2.pcap: Dubbo 2 exchanges
// between a consumer and a provider on 127.0.0.1:20880, with every Hessian2
// body encoded by hessian.js (the npm package, as Dubbo's JavaScript clients
// use it) and every frame laid out as Dubbo's ExchangeCodec writes it.
// No Dubbo server is packaged for this platform, so the provider's replies
// are written here too. The capture is committed; tests need neither npm
// nor the network. To rebuild it:
//
//   npm install --prefix /tmp/hessian hessian.js@2.11.0
//   NODE_PATH=/tmp/hessian/node_modules node tests/data/dubbo/make_fixtures.js
//
// Connection 1 (client port 40001): sayHello two-way with attachments both
// ways; getUser returning an object; findUser and getOrder pipelined and
// answered in reverse order (an exception thrown by the service, and
// SERVICE_NOT_FOUND); a oneway audit call; a heartbeat event; echo with
// every Hessian value type, answered with a null value. The requests and
// replies are split across segments and share segments.
// Connection 2 (client port 40002): a Triple (HTTP/2) client on the Dubbo
// port.
'use strict';

const fs = require('fs');
const path = require('path');
const hessian = require('hessian.js');

// --- Dubbo framing ---

const HESSIAN2 = 2;
const FLAG_REQUEST = 0x80;
const FLAG_TWOWAY = 0x40;
const FLAG_EVENT = 0x20;

function header(flag, status, id, bodyLength) {
  const h = Buffer.alloc(16);
  h.writeUInt16BE(0xdabb, 0);
  h[2] = flag | HESSIAN2;
  h[3] = status;
  h.writeBigInt64BE(BigInt(id), 4);
  h.writeUInt32BE(bodyLength, 12);
  return h;
}

function encode(values) {
  const e = new hessian.EncoderV2();
  for (const v of values) e.write(v);
  return e.get();
}

function request(id, call, { twoWay = true } = {}) {
  const attachments = Object.assign(
    { path: call.service, interface: call.service, timeout: '3000' },
    call.version ? { version: call.version } : {},
    call.attachments || {});
  const body = encode([
    '2.0.2', call.service, call.version || '0.0.0', call.method, call.types,
    ...call.args, attachments]);
  return Buffer.concat([header(FLAG_REQUEST | (twoWay ? FLAG_TWOWAY : 0), 0, id, body.length), body]);
}

// Response flags of DubboCodec.
const RESPONSE_WITH_EXCEPTION = 0;
const RESPONSE_VALUE = 1;
const RESPONSE_NULL_VALUE = 2;
const RESPONSE_VALUE_WITH_ATTACHMENTS = 4;

function response(id, flag, value, attachments) {
  const values = [flag];
  if (flag !== RESPONSE_NULL_VALUE && flag !== 5) values.push(value);
  if (flag >= 3) values.push(attachments);
  const body = encode(values);
  return Buffer.concat([header(0, 20, id, body.length), body]);
}

function errorResponse(id, status, message) {
  const body = encode([message]);
  return Buffer.concat([header(0, status, id, body.length), body]);
}

function event(id, isRequest) {
  const body = encode([null]);
  const flag = FLAG_EVENT | (isRequest ? FLAG_REQUEST | FLAG_TWOWAY : 0);
  return Buffer.concat([header(flag, isRequest ? 0 : 20, id, body.length), body]);
}

// --- The exchanges ---

const GREETER = 'org.apache.dubbo.demo.GreetingService';
const USERS = 'org.apache.dubbo.demo.UserService';

const sayHello = request(1, {
  service: GREETER, version: '1.0.0', method: 'sayHello', types: 'Ljava/lang/String;',
  args: ['world'], attachments: { 'remote.application': 'demo-consumer' } });
const helloReply = response(1, RESPONSE_VALUE_WITH_ATTACHMENTS, 'Hello world, from provider',
                            { dubbo: '2.0.2' });

const getUser = request(2, {
  service: USERS, method: 'getUser', types: 'J', args: [{ $class: 'long', $: 42 }] });
const userReply = response(2, RESPONSE_VALUE, {
  $class: 'org.apache.dubbo.demo.User',
  $: { id: { $class: 'long', $: 42 }, name: 'Zoë', tags: ['admin', 'ops'], active: true },
});

const findUser = request(3, {
  service: USERS, method: 'findUser', types: 'Ljava/lang/String;I', args: ['nobody', 3] });
const findReply = response(3, RESPONSE_WITH_EXCEPTION, {
  $class: 'java.lang.IllegalArgumentException',
  $: { detailMessage: 'no such user: nobody', cause: null },
});

const getOrder = request(4, {
  service: 'org.apache.dubbo.demo.OrderService', version: '2.0.0', method: 'getOrder',
  types: 'J', args: [{ $class: 'long', $: 7 }] });
const orderReply = errorResponse(4, 60,
  'Not found exported service: org.apache.dubbo.demo.OrderService:2.0.0:20880');

const audit = request(5, {
  service: USERS, method: 'audit', types: 'Ljava/lang/String;', args: ['login alice'] },
  { twoWay: false });

const heartbeat = event(6, true);
const heartbeatReply = event(6, false);

const echo = request(7, {
  service: GREETER, version: '1.0.0', method: 'echo',
  types: 'Ljava/util/Map;[BDLjava/util/Date;Ljava/util/List;',
  args: [
    { $class: 'java.util.HashMap', $: { count: 3, ratio: 0.5, big: { $class: 'long', $: 1e12 } } },
    Buffer.from([0xde, 0xad, 0xbe, 0xef]),
    { $class: 'double', $: -2.25 },
    new Date(Date.UTC(2024, 4, 1, 12, 30, 45, 123)),
    ['😀 emoji', null, false],
  ],
});
const echoReply = response(7, RESPONSE_NULL_VALUE);

// --- PCAP ---

const CLIENT = [127, 0, 0, 1];
const SERVER = [127, 0, 0, 1];
const SERVER_PORT = 20880;

function checksum(buf) {
  let sum = 0;
  for (let i = 0; i + 1 < buf.length; i += 2) sum += buf.readUInt16BE(i);
  if (buf.length % 2) sum += buf[buf.length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return ~sum & 0xffff;
}

const SYN = 0x02, ACK = 0x10, PSH = 0x08, FIN = 0x01;

function packet(src, sport, dst, dport, seq, ack, flags, payload) {
  const tcp = Buffer.alloc(20);
  tcp.writeUInt16BE(sport, 0);
  tcp.writeUInt16BE(dport, 2);
  tcp.writeUInt32BE(seq >>> 0, 4);
  tcp.writeUInt32BE(ack >>> 0, 8);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  tcp.writeUInt16BE(65535, 14);
  const pseudo = Buffer.concat([
    Buffer.from(src), Buffer.from(dst), Buffer.from([0, 6]),
    Buffer.from([(20 + payload.length) >> 8, (20 + payload.length) & 0xff]), tcp, payload]);
  tcp.writeUInt16BE(checksum(pseudo), 16);
  const ip = Buffer.alloc(20);
  ip[0] = 0x45;
  ip.writeUInt16BE(20 + 20 + payload.length, 2);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 6;
  Buffer.from(src).copy(ip, 12);
  Buffer.from(dst).copy(ip, 16);
  ip.writeUInt16BE(checksum(ip), 10);
  const eth = Buffer.from([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00]);
  return Buffer.concat([eth, ip, tcp, payload]);
}

class Capture {
  constructor() {
    this.records = [];
    this.usec = Date.UTC(2025, 0, 15, 9, 0, 0) * 1000;
  }
  add(frame, advanceUsec) {
    this.usec += advanceUsec;
    const h = Buffer.alloc(16);
    h.writeUInt32LE(Math.floor(this.usec / 1e6), 0);
    h.writeUInt32LE(this.usec % 1e6, 4);
    h.writeUInt32LE(frame.length, 8);
    h.writeUInt32LE(frame.length, 12);
    this.records.push(h, frame);
  }
  bytes() {
    const g = Buffer.alloc(24);
    g.writeUInt32LE(0xa1b2c3d4, 0);
    g.writeUInt16LE(2, 4);
    g.writeUInt16LE(4, 6);
    g.writeUInt32LE(262144, 16);
    g.writeUInt32LE(1, 20);  // Ethernet
    return Buffer.concat([g, ...this.records]);
  }
}

// One TCP connection: handshake, the segments in order, FIN both ways.
function connection(cap, clientPort, segments) {
  let cseq = 1000, sseq = 5000;
  const c = (flags, payload = Buffer.alloc(0)) =>
    packet(CLIENT, clientPort, SERVER, SERVER_PORT, cseq, sseq, flags, payload);
  const s = (flags, payload = Buffer.alloc(0)) =>
    packet(SERVER, SERVER_PORT, CLIENT, clientPort, sseq, cseq, flags, payload);
  cap.add(packet(CLIENT, clientPort, SERVER, SERVER_PORT, cseq, 0, SYN, Buffer.alloc(0)), 1000);
  cseq += 1;
  cap.add(packet(SERVER, SERVER_PORT, CLIENT, clientPort, sseq, cseq, SYN | ACK, Buffer.alloc(0)), 50);
  sseq += 1;
  cap.add(c(ACK), 50);
  for (const [from, payload, gap] of segments) {
    if (from === 'c') {
      cap.add(c(ACK | PSH, payload), gap);
      cseq += payload.length;
      cap.add(s(ACK), 20);
    } else {
      cap.add(s(ACK | PSH, payload), gap);
      sseq += payload.length;
      cap.add(c(ACK), 20);
    }
  }
  cap.add(c(FIN | ACK), 500);
  cseq += 1;
  cap.add(s(FIN | ACK), 50);
  sseq += 1;
  cap.add(c(ACK), 50);
}

const cap = new Capture();
connection(cap, 40001, [
  ['c', sayHello.subarray(0, 10), 1000],  // inside the header
  ['c', sayHello.subarray(10), 200],
  ['s', helloReply, 1500],
  ['c', getUser, 1000],
  ['s', userReply.subarray(0, 30), 2000],
  ['s', userReply.subarray(30), 100],
  ['c', Buffer.concat([findUser, getOrder]), 1000],  // pipelined
  ['s', orderReply, 3000],
  ['s', findReply, 1000],
  ['c', Buffer.concat([audit, heartbeat]), 1000],
  ['s', heartbeatReply, 400],
  ['c', echo, 1000],
  ['s', echoReply, 700],
]);
connection(cap, 40002, [
  ['c', Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00', 'latin1'), 1000],
]);

const out = path.join(__dirname, '..', 'pcaps', 'dubbo', 'dubbo2_hessian2.pcap');
fs.mkdirSync(path.dirname(out), { recursive: true });
fs.writeFileSync(out, cap.bytes());

// Read every body back with hessian.js's own decoder, as a check of the
// encoding and for the reader of this script.
for (const [name, msg] of Object.entries({ sayHello, helloReply, getUser, userReply, findUser,
  findReply, getOrder, orderReply, audit, echo, echoReply })) {
  const d = new hessian.DecoderV2(msg.subarray(16));
  const values = [];
  while (d.byteBuffer.position() < msg.length - 16) values.push(d.read());
  console.log(name, msg.readBigInt64BE(4), JSON.stringify(values));
}
console.log('wrote', out);
