// The benchmark's peer: `count` pads as MQTT.js clients in one Node process, each publishing
// what an excute pad publishes: the online report at once, a minute report every minute and a
// ten-minute report followed by an online report every ten minutes (mode 0, QoS 1).
// Usage: node fleet.js [--tls CA_FILE] <broker host> <count> [first device id, 12 hex digits]
// With --tls, MQTT over TLS to port 8883, the broker's certificate checked against the CA
// certificates (PEM) in CA_FILE.
'use strict';
const fs = require('fs');
const mqtt = require('mqtt');

const args = process.argv.slice(2);
const tls = args[0] === '--tls' ? { protocol: 'mqtts', port: 8883, ca: fs.readFileSync(args[1]) } : null;
if (tls) args.splice(0, 2);
const [host, countText, firstText = '02B7E4610000'] = args;
const count = Number(countText);
const first = BigInt('0x' + firstText);
let firstError = null;

const ONLINE = '{"online":1,"firmwareVer":5.6,"battery":1,"gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000"}}';
const bed = (dataType) =>
  `{"dataType":${dataType},"event":0,"sensors":"000000000000000000000000000000","activity":10,` +
  '"activityTop":5,"activityMiddle":3,"activityDown":2,"activity_1min":0,"sleepStatus":0,' +
  '"pressedTime":0,"gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000","rssi":-50}}';

for (let k = 0; k < count; k++) {
  const id = (first + BigInt(k)).toString(16).toUpperCase().padStart(12, '0');
  const base = `Pelmar/Kimbral/Kimbral_RC-${id}`;
  const client = mqtt.connect({
    host, port: 1883, protocolVersion: 4, clean: true, keepalive: 60,
    clientId: 'go_mqtt_bed_simulator_' + id, reconnectPeriod: 1000, ...tls,
  });
  let started = false;
  client.on('connect', () => {
    if (started) return;
    started = true;
    client.publish(base + '/online', ONLINE, { qos: 1 }, () => {
      setInterval(() => client.publish(base + '/sensor', bed(1), { qos: 1 }), 60000);
      setInterval(() => client.publish(base + '/sensor', bed(2), { qos: 1 },
        () => client.publish(base + '/online', ONLINE, { qos: 1 })), 600000);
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
