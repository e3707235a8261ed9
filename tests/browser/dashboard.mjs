// Drives excute-fleet's dashboard in Debian's headless Chromium as a person would: waits for
// the whole fleet online, chooses a pad from the keyboard, then another by clicking its cell,
// switches it to mode 41, cuts the network of pads 0-99 for a few seconds and sees the chosen
// one come back, the cut marked on the live charts and the online line dip after it, then opens
// the run report so far from the page and straight from GET /report, with a screenshot at each
// step.
//
//   node dashboard.mjs --url http://ADDR:PORT/ --screenshots DIR --pad K --pads N [--audit]
//
// N is the number of pads the page must count online. With EXCUTE_FLEET_TOKEN set, the token
// is typed into the page's token form when it asks for one. Prints one line a step; exits 1
// with what did not happen (or went wrong in the page) on the first failure.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { withChromium } from "./chromium.mjs";

// Every wait: generous, for a busy shared machine.
const kBound = 60_000;
const kMode = 41;
const kCut = "3s";
const kCutRange = "0-99";
// Every chart of an audited run, in the report's order.
const kCharts = ["chart-pads", "chart-acknowledged", "chart-latency", "chart-delivered",
  "chart-end-to-end", "chart-reconnections", "chart-tries"];

const { values: options } = parseArgs({
  options: {
    url: { type: "string" },
    screenshots: { type: "string" },
    pad: { type: "string" },
    pads: { type: "string" },
    audit: { type: "boolean", default: false },
  },
});
for (const name of ["url", "screenshots", "pad", "pads"]) {
  if (options[name] === undefined) {
    console.error(`dashboard: --${name} is missing\n` +
      "usage: node dashboard.mjs --url URL --screenshots DIR --pad K --pads N [--audit]");
    process.exit(2);
  }
}
const pad = Number(options.pad);
const pads = Number(options.pads);
const origin = new URL(options.url).origin;

let step = "starting Chromium";
const say = (text) => console.log(`dashboard: ${text}`);

// A wait that names what it waited for when it times out.
async function waitFor(page, what, predicate, ...args) {
  step = `waiting for ${what}`;
  await page.waitForFunction(predicate, { timeout: kBound, polling: 100 }, ...args);
  say(`saw ${what}`);
}

const textOf = (page, selector) => page.$eval(selector, (element) => element.textContent);

async function screenshot(page, name) {
  const path = join(options.screenshots, name);
  await page.screenshot({ path, fullPage: true });
  say(`wrote ${path}`);
}

// The colour of a state as the page defines it, as "r,g,b".
function stateColour(state) {
  const probe = document.createElement("span");
  probe.style.color = `var(--${state})`;
  document.body.append(probe);
  const colour = getComputedStyle(probe).color.match(/\d+/g).slice(0, 3).join();
  probe.remove();
  return colour;
}

// The colour of pad k's cell on the canvas, read at its centre, as "r,g,b".
function cellColourIs(k, wanted) {
  const canvas = document.getElementById("grid");
  const centre = window.fleetDashboard.cellCenter(k);
  const box = canvas.getBoundingClientRect();
  const scale = canvas.width / box.width;
  const x = Math.floor((centre.x - box.left) * scale);
  const y = Math.floor((centre.y - box.top) * scale);
  return [...canvas.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)].join() === wanted;
}

// The pad's state as the chosen pad's panel and its grid cell both show it.
async function waitForState(page, state) {
  await waitFor(page, `pad ${pad} ${state} in its panel`,
    (wanted) => document.getElementById("pad-state").textContent === wanted, state);
  await waitFor(page, `pad ${pad}'s cell in the colour of ${state}`, cellColourIs, pad,
    await page.evaluate(stateColour, state));
}

async function run(browser) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  // What the page must not do: fail in its script, break its content security policy, ask
  // anything of another origin, or get an error answer (but the 401 that asks for a token).
  const problems = [];
  const token = process.env.EXCUTE_FLEET_TOKEN;
  let tokenGiven = !token;
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  const log = await page.createCDPSession();
  await log.send("Log.enable");
  log.on("Log.entryAdded", ({ entry }) => {
    // Error answers are judged by their status below.
    if (entry.level === "error" && entry.source !== "network") problems.push(`${entry.source}: ${entry.text}`);
  });
  page.on("request", (request) => {
    if (!request.url().startsWith(origin + "/")) problems.push(`request elsewhere: ${request.url()}`);
  });
  page.on("response", (response) => {
    const status = response.status();
    if (status >= 400 && !(status === 401 && !tokenGiven)) problems.push(`${status} for ${response.url()}`);
  });

  step = `opening ${options.url}`;
  await page.goto(options.url, { waitUntil: "load", timeout: kBound });
  if (token) {
    await waitFor(page, "the token form", () => !document.getElementById("token-form").hidden);
    await page.type("#token", token);
    tokenGiven = true;
    await page.click("#token-form button[type=submit]");
  }
  await waitFor(page, `${pads} pads online`,
    (wanted) => document.getElementById("online-count").textContent === wanted, String(pads));
  // With --audit the fleet audits its reports, and the page shows what its subscribers
  // receive; without, it shows nothing of an audit.
  if (options.audit) {
    await waitFor(page, "reports delivered and their end-to-end latency", () =>
      !document.getElementById("audit-rates").hidden &&
      Number(document.getElementById("delivered-rate").textContent) > 0 &&
      document.getElementById("end-to-end-p50").textContent.endsWith(" ms"));
  } else {
    step = "checking that no audit is shown";
    if (!(await page.$eval("#audit-rates", (rates) => rates.hidden))) throw new Error("the audit's figures show");
  }
  await screenshot(page, "1-fleet-online.png");

  step = "reading the pads' range in the command form";
  const hint = await page.$eval("#range-hint", (element) => element.textContent);
  if (hint !== `0, 0-${pads - 1}, all`) throw new Error(`the range hint says "${hint}"`);

  // The grid from the keyboard: Home, two to the right, one row down, Enter.
  step = "choosing a pad from the keyboard";
  const shape = await page.evaluate(() => window.fleetDashboard.gridShape());
  const byKeys = shape.first + 2 + shape.columns;
  await page.focus("#grid");
  for (const key of ["Home", "ArrowRight", "ArrowRight", "ArrowDown"]) await page.keyboard.press(key);
  await waitFor(page, `the pad number of the keyboard's cell`,
    (k) => document.getElementById("grid-tip").textContent.startsWith(`Pad ${k} `), byKeys);
  await page.keyboard.press("Enter");
  await waitFor(page, `pad ${byKeys} chosen from the keyboard`,
    (k) => document.getElementById("pad-number").textContent === String(k) &&
      document.getElementById("command-range").value === String(k), byKeys);

  step = `finding pad ${pad}'s cell`;
  const centre = await page.evaluate((k) => window.fleetDashboard.cellCenter(k), pad);
  if (centre === null) throw new Error(`the grid has no cell for pad ${pad}`);
  await page.mouse.move(centre.x, centre.y);
  await waitFor(page, `the pad number on hover`,
    (k) => document.getElementById("grid-tip").textContent.startsWith(`Pad ${k} `), pad);
  await page.mouse.click(centre.x, centre.y);
  await waitFor(page, `pad ${pad}'s sensor picture`,
    (k) => document.getElementById("pad-number").textContent === String(k) &&
      !document.getElementById("pad-body").hidden &&
      document.querySelectorAll("#pad-picture > div[data-level]").length === 30,
    pad);
  step = "reading the command range";
  const range = await page.$eval("#command-range", (field) => field.value);
  if (range !== String(pad)) throw new Error(`the range field holds "${range}", not ${pad}`);
  await screenshot(page, "2-pad-chosen.png");

  step = `setting mode ${kMode}`;
  await page.$eval("#command-mode", (field) => { field.value = ""; });
  await page.type("#command-mode", String(kMode));
  await page.click("#set-mode");
  await waitFor(page, `the answer "Switched 1 pads to Mode: ${kMode}"`,
    (wanted) => document.getElementById("answers").textContent.includes(wanted),
    `Switched 1 pads to Mode: ${kMode}`);
  await waitFor(page, `pad ${pad} in mode ${kMode}`,
    (wanted) => document.getElementById("pad-mode").textContent === wanted, String(kMode));
  await screenshot(page, "3-mode-switched.png");

  // A hundred pads, the chosen one among them, so that the online chart dips visibly.
  step = `cutting pads ${kCutRange}' network`;
  await page.$eval("#command-range", (field) => { field.value = ""; });
  await page.type("#command-range", kCutRange);
  await page.$eval("#duration", (field) => { field.value = ""; });
  await page.type("#duration", kCut);
  await page.click("#cut");
  await waitFor(page, "the cut's answer",
    (wanted) => document.getElementById("answers").textContent.includes(wanted),
    `Cut the network of 100 pads for ${kCut}`);
  await waitForState(page, "cut");
  await screenshot(page, "4-pad-cut.png");
  await waitForState(page, "online");
  await screenshot(page, "5-pad-online-again.png");

  // The live charts: the cut is marked on them, and the online line dips after the mark.
  await waitFor(page, "the cut marked on the charts, and the online line's dip after it",
    (command, wanted) => {
      const svg = document.querySelector("#charts svg#chart-pads");
      if (svg === null) return false;
      const mark = [...svg.querySelectorAll("g.mark")].find((g) => g.querySelector("title").textContent.includes(command));
      if (mark === undefined) return false;
      const markX = Number(mark.querySelector("line").getAttribute("x1"));
      const points = [...svg.querySelectorAll('polyline.series[data-series="online"]')]
        .flatMap((line) => line.getAttribute("points").trim().split(" ").map((p) => p.split(",").map(Number)));
      const before = points.filter(([x]) => x < markX);
      const after = points.filter(([x]) => x > markX);
      if (before.length === 0 || after.length === 0) return false;
      // SVG's y grows downwards: the dip lies below the line just before the cut.
      const steady = before[before.length - 1][1];
      const lowest = Math.max(...after.map(([, y]) => y));
      const plot = svg.querySelector("rect.plot");
      return lowest - steady > Number(plot.getAttribute("height")) * wanted;
    }, `cut ${kCutRange} ${kCut}`, 0.05);
  step = "checking every live chart";
  const liveCharts = await page.$$eval("#charts svg.chart", (svgs) => svgs.map((svg) => svg.id));
  for (const id of kCharts) {
    if (!liveCharts.includes(id)) throw new Error(`the page has no chart ${id}: ${liveCharts.join(", ")}`);
  }
  await (await page.$("#over-time")).screenshot({ path: join(options.screenshots, "6-charts.png") });
  say("saved 6-charts.png");

  // The run report so far, opened from the page in a tab of its own.
  step = "opening the run report so far";
  const opened = new Promise((resolve) => page.once("popup", resolve));
  await page.click("#open-report");
  const report = await opened;
  report.on("request", (request) => {
    if (!request.url().startsWith("blob:" + origin + "/")) problems.push(`report's request elsewhere: ${request.url()}`);
  });
  await report.setViewport({ width: 1100, height: 1000 });
  await waitFor(report, "the report's charts", (count) => document.querySelectorAll("svg.chart").length >= count, kCharts.length);
  const reportCharts = await report.$$eval("svg.chart", (svgs) => svgs.map((svg) => svg.id));
  step = "checking the report's charts";
  if (JSON.stringify(reportCharts) !== JSON.stringify(liveCharts)) {
    throw new Error(`the report draws ${reportCharts.join(", ")}; the page ${liveCharts.join(", ")}`);
  }
  if (!(await report.$eval("table.commands", (table) => table.textContent)).includes(`cut ${kCutRange} ${kCut}`)) {
    throw new Error("the report's commands do not list the cut");
  }
  await report.screenshot({ path: join(options.screenshots, "7-report-so-far.png"), fullPage: true });
  say("saved 7-report-so-far.png");

  // The same page straight from GET /report, under the policy the server sends with it.
  step = "opening GET /report";
  const direct = await browser.newPage();
  direct.on("request", (request) => {
    if (!request.url().startsWith(origin + "/")) problems.push(`GET /report's request elsewhere: ${request.url()}`);
  });
  if (token) await direct.setExtraHTTPHeaders({ Authorization: `Bearer ${token}` });
  const answer = await direct.goto(`${origin}/report`, { waitUntil: "load", timeout: kBound });
  if (answer.status() !== 200) throw new Error(`GET /report answered ${answer.status()}`);
  const directCharts = await direct.$$eval("svg.chart", (svgs) => svgs.map((svg) => svg.id));
  if (JSON.stringify(directCharts) !== JSON.stringify(liveCharts)) {
    throw new Error(`GET /report draws ${directCharts.join(", ")}; the page ${liveCharts.join(", ")}`);
  }

  const figures = await page.evaluate(() => ({ ...window.fleetDashboard }));
  delete figures.cellCenter;
  say(`page figures ${JSON.stringify(figures)}`);
  if (problems.length > 0) {
    step = "checking the page's own errors and requests";
    throw new Error(problems.join("\n"));
  }
}

try {
  await mkdir(options.screenshots, { recursive: true });
  await withChromium(options.url, kBound, run);
  say("every step passed");
} catch (error) {
  console.error(`dashboard: FAILED ${step}: ${error.message}`);
  process.exitCode = 1;
}
