// The benchmark's peer: `count` pads as MQTT.js clients in one Node process, each publishing
// what an excute pad publishes: the online report at once, a minute report every minute and a
// ten-minute report followed by an online report every ten minutes (mode 0, QoS 1).
// Usage: node fleet.js [--tls CA_FILE] [--time-scale F] <broker host> <count> [first device id, 12 hex digits]
// With --tls, MQTT over TLS to port 8883, the broker's certificate checked against the CA
// certificates (PEM) in CA_FILE. --time-scale divides the report periods by F, as excute-fleet's
// option of that name does (default 1).
// A status line goes to standard error as excute-fleet's does, every second while clients
// connect and every 10 s once all are connected: "online C/N, acknowledged A, in flight F",
// A the PUBACKs received so far, F the reports published and not yet acknowledged.
'use strict';
const fs = require('fs');
const { performance } = require('perf_hooks');
const mqtt = require('mqtt');

const args = process.argv.slice(2);
let tls = null;
let timeScale = 1;
for (;;) {
  if (args[0] === '--tls') {
    tls = { protocol: 'mqtts', port: 8883, ca: fs.readFileSync(args[1]) };
  } else if (args[0] === '--time-scale') {
    timeScale = Number(args[1]);
    if (!(timeScale > 0 && timeScale <= 3600)) {
      console.error(`--time-scale ${args[1]}: must be a number above 0, at most 3600`);
      process.exit(2);
    }
  } else {
    break;
  }
  args.splice(0, 2);
}
const [host, countText, firstText = '02B7E4610000'] = args;
const count = Number(countText);
const first = BigInt('0x' + firstText);
const minutePeriod = 60000 / timeScale;
const tenMinutePeriod = 600000 / timeScale;
let firstError = null;
let published = 0;
let acknowledged = 0;
const clients = [];

const ONLINE = '{"online":1,"firmwareVer":5.6,"battery":1,"gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000"}}';
const bed = (dataType) =>
  `{"dataType":${dataType},"event":0,"sensors":"000000000000000000000000000000","activity":10,` +
  '"activityTop":5,"activityMiddle":3,"activityDown":2,"activity_1min":0,"sleepStatus":0,' +
  '"pressedTime":0,"gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000","rssi":-50}}';

// A reporter on excute's grid: its ticks fall at start + k·period (k = 1, 2, ...), one report
// (with what follows it) at a time. Once that is through, the next tick is the coming grid point
// while none has passed; otherwise the latest grid point passed, at once, the ones before it
// dropped. So a peer that falls behind publishes less rather than queueing.
function reportOnGrid(period, send) {
  const start = performance.now();
  let tick = 1;
  const arm = () => setTimeout(() => send(() => {
    tick = Math.max(tick + 1, Math.floor((performance.now() - start) / period));
    arm();
  }), start + period * tick - performance.now());
  arm();
}

for (let k = 0; k < count; k++) {
  const id = (first + BigInt(k)).toString(16).toUpperCase().padStart(12, '0');
  const base = `Pelmar/Kimbral/Kimbral_RC-${id}`;
  const client = mqtt.connect({
    host, port: 1883, protocolVersion: 4, clean: true, keepalive: 60,
    clientId: 'go_mqtt_bed_simulator_' + id, reconnectPeriod: 1000, ...tls,
  });
  clients.push(client);
  // The callback comes once the QoS 1 handling is over; `then` runs whether it failed or not.
  const publish = (topic, payload, then) => {
    published++;
    client.publish(topic, payload, { qos: 1 }, then);
  };
  client.on('packetreceive', (packet) => {
    if (packet.cmd === 'puback') acknowledged++;
  });
  let started = false;
  client.on('connect', () => {
    if (started) return;
    started = true;
    // The reporters start once the online report is through, as excute's do.
    publish(base + '/online', ONLINE, () => {
      reportOnGrid(minutePeriod, (done) => publish(base + '/sensor', bed(1), done));
      reportOnGrid(tenMinutePeriod, (done) =>
        publish(base + '/sensor', bed(2), () => publish(base + '/online', ONLINE, done)));
    });
  });
  // The client retries by itself; the first error is shown, so that a run that never gets
  // online says why.
  client.on('error', (error) => {
    if (firstError) return;
    firstError = error;
    console.error(`${id}: ${error.message}`);
  });
}

function showStatus() {
  const online = clients.reduce((n, client) => n + (client.connected ? 1 : 0), 0);
  process.stderr.write(
    `online ${online}/${count}, acknowledged ${acknowledged}, in flight ${published - acknowledged}\n`);
  setTimeout(showStatus, online < count ? 1000 : 10000);
}
setTimeout(showStatus, 1000);
