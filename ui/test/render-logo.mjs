// Renders ui/art/vault.svg to ui/vault.png (256 × 256, transparent ground) with the test
// shell's Chromium. Run it again after changing the drawing: node ui/test/render-logo.mjs
import { readFile, writeFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./shell.mjs";

const SIZE = 256;
const svg = await readFile(fileURLToPath(new URL("../art/vault.svg", import.meta.url)));
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: SIZE, height: SIZE } });
  const src = `data:image/svg+xml;base64,${svg.toString("base64")}`;
  await page.setContent(
    `<html><body style="margin:0;background:transparent"><img id="logo" width="${SIZE}" height="${SIZE}" src="${src}"></body></html>`,
  );
  await page.waitForFunction(() => document.getElementById("logo").complete);
  const png = await page.locator("#logo").screenshot({ omitBackground: true });
  await writeFile(fileURLToPath(new URL("../vault.png", import.meta.url)), png);
} finally {
  await browser.close();
}
