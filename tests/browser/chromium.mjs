// Debian's headless Chromium as the dashboard's scripts drive it: a throwaway profile, nothing
// fetched in the background, and no host name resolving but the dashboard's own.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

// The browser itself rather than Debian's /usr/bin/chromium launcher, which adds switches
// from /etc/chromium.d that load and fetch extensions.
const kChromium = "/usr/lib/chromium/chromium";

// Runs `use(browser)` in a fresh Chromium that may reach only the host of `url`, every browser
// call bounded by `bound` ms; closes the browser and removes its profile however `use` ends.
export async function withChromium(url, bound, use) {
  const profile = await mkdtemp(join(tmpdir(), "dashboard-chromium-"));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: kChromium,
      headless: true,
      userDataDir: profile,
      timeout: bound,
      protocolTimeout: bound,
      args: [
        "--no-sandbox",  // tests run as root, where the sandbox refuses to start
        "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-default-apps",
        `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE ${new URL(url).hostname}`,
      ],
    });
    return await use(browser);
  } finally {
    await browser?.close();
    await rm(profile, { recursive: true, force: true });
  }
}
