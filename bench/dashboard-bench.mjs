// What an update of excute-fleet's dashboard costs the browser, beside a DOM grid peer in the
// same page and run. For each poll of /api/fleet, three updates, each in a task and a frame of
// its own: the page's poll without its grid (its figures), the page's canvas grid drawn from
// the poll's `grid` string, and a grid of one <div> a pad updated from the same string; each
// timed in JavaScript, to the next requestAnimationFrame callback and to the end of that frame's
// rendering. Also the bytes of each poll and the page's JavaScript heap.
//
//   node bench/dashboard-bench.mjs --url http://ADDR:PORT/ --pads N --window S --out FILE
//
// Prints "window open" when it starts recording and "window closed" when it stops; writes the
// figures as Markdown (tables and the sentences that read them) to FILE. A benchmark: nothing
// in it passes or fails on a time.
import { writeFile } from "node:fs/promises";
import { parseArgs } from "node:util";
import { withChromium } from "../tests/browser/chromium.mjs";

// Page loads and the waits for the fleet's polls, on a busy shared machine.
const kBound = 120_000;
// Polls before anything is recorded: the first builds the DOM grid.
const kWarmUpPolls = 3;
// Polls recorded with the DOM grid not contained, before the window.
const kUncontainedPolls = 8;
// Polls between containing the DOM grid and opening the window.
const kSettlingPolls = 2;
// From one update's rendered frame to the next update: Chromium paces its frames, so an update
// right after a frame waits longer for the next one than an update in an idle page.
const kGapMs = 150;
// The classes of polls, by how many cells changed.
const kClasses = [
  { name: "under 100", holds: (changed) => changed < 100 },
  { name: "100 to 999", holds: (changed) => changed >= 100 && changed < 1000 },
  { name: "1,000 to 4,999", holds: (changed) => changed >= 1000 && changed < 5000 },
  { name: "5,000 or more", holds: (changed) => changed >= 5000 },
];
// The rows of a table: which update, and where its times are in a record.
const kUpdates = [
  { name: "the page's poll without its grid (figures)", key: "figures" },
  { name: "canvas grid (the page's drawGrid)", key: "canvas" },
  { name: "DOM grid, one div a pad", key: "dom" },
];

const { values: options } = parseArgs({
  options: {
    url: { type: "string" },
    pads: { type: "string" },
    window: { type: "string" },
    out: { type: "string" },
  },
});
for (const name of ["url", "pads", "window", "out"]) {
  if (options[name] === undefined) {
    console.error(`dashboard-bench: --${name} is missing\n` +
      "usage: node dashboard-bench.mjs --url URL --pads N --window SECONDS --out FILE");
    process.exit(2);
  }
}
const pads = Number(options.pads);
const windowMs = Number(options.window) * 1000;
const fleetUrl = new URL("/api/fleet", options.url).href;

// Runs in the page. Adds the DOM grid below the page's content at the canvas's cell size and
// columns, and wraps the page's drawGrid: the poll's own task then ends without drawing, the
// canvas is drawn `gapMs` after that task's frame was rendered, and the DOM grid updated `gapMs`
// after the canvas's frame. Each poll's record goes to window.benchRecords, with the phase set
// in window.benchPhase when its poll arrived, unless that was null. window.benchPending counts
// the polls still being measured; window.benchContain() contains the DOM grid.
function installProbe(fleetUrl, gapMs) {
  const hook = window.fleetDashboard;
  const size = hook.cellCenter(1).x - hook.cellCenter(0).x;
  const columns = Math.round(document.getElementById("grid").getBoundingClientRect().width / size);
  const style = document.createElement("style");
  style.textContent = `
    #dom-grid { display: grid; gap: 1px; padding: 1rem 1.25rem; box-sizing: border-box;
      grid-template-columns: repeat(${columns}, ${size - 1}px); grid-auto-rows: ${size - 1}px; }
    #dom-grid > .O { background: var(--online); }
    #dom-grid > .T { background: var(--trying); }
    #dom-grid > .W { background: var(--waiting); }
    #dom-grid > .C { background: var(--cut); }
    #dom-grid > .S { background: var(--stalled); }
    #dom-grid > .X { background: var(--off); }`;
  document.head.append(style);
  const container = document.createElement("section");
  container.id = "dom-grid";
  document.body.append(container);
  const cells = [];
  let shown = "";
  // Sets the class of each cell whose letter changed, as the canvas paints only those.
  function updateDomGrid(letters) {
    while (cells.length < letters.length) cells.push(container.appendChild(document.createElement("div")));
    let changed = 0;
    for (let i = 0; i < letters.length; i++) {
      if (letters.charCodeAt(i) === shown.charCodeAt(i)) continue;
      cells[i].className = letters[i];
      changed++;
    }
    shown = letters;
    return changed;
  }
  // Its layout and paint kept from the rest of the page's: at its present height.
  window.benchContain = () => {
    container.style.height = container.offsetHeight + "px";
    container.style.contain = "strict";
  };

  // Calls back with the time of the next animation frame's callback, in a task after that
  // frame's style, layout and paint.
  function afterNextFrame(then) {
    requestAnimationFrame(() => {
      const frameAt = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => then(frameAt, performance.now());
      channel.port2.postMessage(null);
    });
  }
  // Runs `update` in a task of its own `gapMs` from now; calls back with its times.
  function timed(update, then) {
    setTimeout(() => {
      const start = performance.now();
      const result = update();
      const updateMs = performance.now() - start;
      afterNextFrame((frameAt, renderedAt) =>
        then({ result, updateMs, toFrameMs: frameAt - start, toRenderedMs: renderedAt - start }));
    }, gapMs);
  }

  performance.setResourceTimingBufferSize(100_000);
  window.benchRecords = [];
  window.benchPhase = null;
  window.benchPending = 0;
  const drawGrid = window.drawGrid;
  window.drawGrid = (letters, firstPad) => {
    const calledAt = performance.now();
    const record = { phase: window.benchPhase, bodyBytes: hook.pollBytes };
    window.benchPending++;
    afterNextFrame((frameAt, renderedAt) => {
      const arrived = performance.getEntriesByName(fleetUrl)
        .filter((entry) => entry.responseEnd <= calledAt).at(-1).responseEnd;
      record.figures = { updateMs: calledAt - arrived, toFrameMs: frameAt - arrived, toRenderedMs: renderedAt - arrived };
      timed(() => drawGrid(letters, firstPad), (canvas) => {
        record.canvas = { ...canvas, updateMs: hook.lastDrawMs };
        timed(() => updateDomGrid(letters), (dom) => {
          record.dom = dom;
          record.changed = dom.result;
          if (record.phase !== null) window.benchRecords.push(record);
          window.benchPending--;
        });
      });
    });
  };
}

// The value at rank q (nearest rank) of sorted numbers.
function quantile(sorted, q) {
  return sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)];
}

function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return [0.5, 0.95, 1].map((q) => quantile(sorted, q).toFixed(1)).join(" / ");
}

const median = (values) => quantile([...values].sort((a, b) => a - b), 0.5);
const mebibytes = (bytes) => (bytes / 1048576).toFixed(1);

async function heapUsed(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

function headerOf(headers, name) {
  const key = Object.keys(headers).find((given) => given.toLowerCase() === name);
  return key === undefined ? null : headers[key];
}

async function measure(browser) {
  const page = await browser.newPage();
  // Tall enough that the page's canvas and the DOM grid below it are both on the screen.
  await page.setViewport({ width: 1400, height: 1600 });
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  const cdp = await page.createCDPSession();
  await cdp.send("Runtime.enable");
  await cdp.send("HeapProfiler.enable");
  await cdp.send("Network.enable");

  // The wire bytes and the encodings of the polls answered inside the window.
  let recording = false;
  const offered = new Map();
  const polls = new Map();
  cdp.on("Network.requestWillBeSentExtraInfo", ({ requestId, headers }) => {
    offered.set(requestId, headerOf(headers, "accept-encoding"));
  });
  cdp.on("Network.responseReceived", ({ requestId, response }) => {
    if (recording && response.url === fleetUrl) {
      polls.set(requestId, { encoding: headerOf(response.headers, "content-encoding") });
    }
  });
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => {
    const poll = polls.get(requestId);
    if (poll) poll.wireBytes = encodedDataLength;
  });

  const wait = (predicate, ...args) => page.waitForFunction(predicate, { timeout: kBound, polling: 50 }, ...args);
  const drawCount = () => page.evaluate(() => window.fleetDashboard.drawCount);
  const waitForPolls = async (count) => {
    await wait((until) => window.fleetDashboard.drawCount >= until, (await drawCount()) + count);
  };
  const setPhase = (phase) => page.evaluate((name) => { window.benchPhase = name; }, phase);

  await page.goto(options.url, { waitUntil: "load", timeout: kBound });
  await wait((wanted) => document.getElementById("online-count").textContent === wanted, String(pads));
  const heapAlone = await heapUsed(cdp);
  await page.evaluate(installProbe, fleetUrl, kGapMs);
  await waitForPolls(kWarmUpPolls);
  await setPhase("uncontained");
  await waitForPolls(kUncontainedPolls);
  await setPhase(null);
  await wait(() => window.benchPending === 0);
  await page.evaluate(() => window.benchContain());
  await waitForPolls(kSettlingPolls);
  const heapWithPeer = await heapUsed(cdp);

  recording = true;
  await setPhase("window");
  console.log("window open");
  await new Promise((resolve) => setTimeout(resolve, windowMs));
  await setPhase(null);
  recording = false;
  console.log("window closed");
  await wait(() => window.benchPending === 0);
  const records = await page.evaluate(() => window.benchRecords);
  const heapAfter = await heapUsed(cdp);
  if (problems.length > 0) throw new Error(`the page failed: ${problems.join("; ")}`);
  return {
    records, heapAlone, heapWithPeer, heapAfter,
    polls: [...polls.values()].filter((poll) => poll.wireBytes !== undefined),
    offered: [...new Set([...polls.keys()].map((id) => offered.get(id)))],
  };
}

// A table of the records: a row for each update and class of polls that has any.
function table(records) {
  const lines = [
    "| update | cells changed in the poll | polls | in JavaScript, ms | to the next animation frame, ms | to that frame rendered, ms |",
    "|---|---|---|---|---|---|",
  ];
  for (const kind of kClasses) {
    const chosen = records.filter((record) => kind.holds(record.changed));
    if (chosen.length === 0) continue;
    for (const update of kUpdates) {
      const of = (figure) => spread(chosen.map((record) => record[update.key][figure]));
      lines.push(`| ${update.name} | ${kind.name} | ${chosen.length} | ${of("updateMs")} | ${of("toFrameMs")} | ` +
        `${of("toRenderedMs")} |`);
    }
  }
  return lines;
}

function markdown({ records, heapAlone, heapWithPeer, heapAfter, polls, offered }) {
  const inWindow = records.filter((record) => record.phase === "window");
  const uncontained = records.filter((record) => record.phase === "uncontained");
  const medianOf = (chosen, update, figure) =>
    chosen.length === 0 ? "–" : median(chosen.map((record) => record[update][figure])).toFixed(1);
  const lines = [
    `Each poll is measured as three updates, each in a task and a frame of its own, ${kGapMs} ms apart (the`,
    "script wraps the page's drawGrid so that the poll's own task ends without drawing), in a",
    "1400×1600 viewport: the page's canvas and the DOM grid both on the screen.",
    "",
    "- The page's poll without its grid: the page's own task as it reads /api/fleet, decodes it and",
    "  writes the counts, rates and status.",
    "- Canvas grid: the page's drawGrid on the poll's `grid` string; in JavaScript, the page's own",
    "  `fleetDashboard.lastDrawMs` (the diff with the letters drawn last and a fillRect a changed cell).",
    "- DOM grid: the peer the script adds below the page's content: one `<div>` a pad in a CSS grid of",
    "  the canvas's cell size and columns, coloured by the page's state colours through a class a state",
    "  letter. Its update: the same diff on the same string, setting the class of each changed cell.",
    "- To the next animation frame: from the start of the update to the next requestAnimationFrame",
    "  callback (so it holds the wait for the frame). To that frame rendered: to a task posted from",
    "  that callback, which runs after the frame's style, layout and paint on the main thread; raster",
    "  and compositing, off the main thread, are not in it.",
    "",
  ];

  lines.push(`### The window: ${inWindow.length} polls, the DOM grid contained`, "");
  lines.push(...table(inWindow));
  const busy = inWindow.map((record) => record.changed).filter((count) => count >= 1000);
  lines.push("", "Each figure: median / p95 / max over the polls of its row (nearest rank; with few polls the " +
    "p95 is the max). The page's poll is timed from the response's last byte (resource timing responseEnd), " +
    "so its time in JavaScript holds the wait for its task, the JSON's decoding and the figures' text. The page's clock " +
    "(performance.now()) moves in steps of 0.1 ms, as in any page that is not cross-origin isolated. " +
    `Polls with 1,000 or more cells changed: ${busy.length === 0 ? "none" : busy.join(", ") + " cells"}.`, "");

  lines.push(`### Before the window: ${uncontained.length} polls, the DOM grid not contained`, "");
  lines.push("The same grid as a plain block in the page's flow, before `contain: strict` (at its height) was set on it:", "");
  lines.push(...table(uncontained), "");

  const bodies = inWindow.map((record) => record.bodyBytes);
  const wire = polls.map((poll) => poll.wireBytes);
  const encodings = [...new Set(polls.map((poll) => poll.encoding ?? "none"))];
  lines.push(`Bytes per poll of /api/fleet in the window: the body ${Math.min(...bodies)} to ${Math.max(...bodies)} ` +
    `(median ${median(bodies)}; \`fleetDashboard.pollBytes\`); on the wire, headers included (CDP ` +
    `Network.loadingFinished encodedDataLength), ${Math.min(...wire)} to ${Math.max(...wire)} (median ` +
    `${median(wire)}) over ${wire.length} responses, their Content-Encoding ${encodings.join(", ")}, the browser ` +
    `having offered "${offered.join('", "')}".`, "");
  lines.push(`The page's JavaScript heap after a garbage collection (CDP Runtime.getHeapUsage): ${mebibytes(heapAlone)} MiB ` +
    `with the page alone, ${mebibytes(heapWithPeer)} MiB with the DOM grid built (the script holds its ${pads} ` +
    `elements in an array), ${mebibytes(heapAfter)} MiB after the window.`, "");

  const readings = kClasses
    .map((kind) => ({ kind, chosen: inWindow.filter((record) => kind.holds(record.changed)) }))
    .filter(({ chosen }) => chosen.length > 0)
    .map(({ kind, chosen }) => `${kind.name} cells changed, ${medianOf(chosen, "canvas", "updateMs")} ms (canvas) ` +
      `against ${medianOf(chosen, "dom", "updateMs")} ms (DOM grid) in JavaScript and ` +
      `${medianOf(chosen, "canvas", "toRenderedMs")} ms against ${medianOf(chosen, "dom", "toRenderedMs")} ms to ` +
      "the frame rendered");
  const steady = (chosen) => chosen.filter((record) => record.changed < 100);
  lines.push(`Reading, at the median of the window: ${readings.join("; ")}. The page's figures alone took ` +
    `${medianOf(inWindow, "figures", "toRenderedMs")} ms to their frame rendered; in the steady polls before the ` +
    `window, with the DOM grid in the page's flow, they took ${medianOf(steady(uncontained), "figures", "toRenderedMs")} ms ` +
    `(against ${medianOf(steady(inWindow), "figures", "toRenderedMs")} ms in the window's steady polls).`);
  return lines.join("\n") + "\n";
}

const results = await withChromium(options.url, kBound, measure);
await writeFile(options.out, markdown(results));
