// The look: light and dark themes and the stored choice, a storage that refuses, the built-in
// fonts, the keyboard focus and reduced motion.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { RecordedBackend, Shell } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const LIGHT_BG = "#F1F5FB";
const DARK_BG = "#0A1730";
const bg = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));

describe("themes", () => {
  test("with no look chosen the window follows the system's setting at once", async () => {
    const session = await shell.open(new RecordedBackend("no-library"), { colorScheme: "dark" });
    const { page } = session;
    assert.equal(await theme(page), null);
    assert.equal(await bg(page), DARK_BG);
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await bg(page), LIGHT_BG);
    await session.close();
  });

  test("a stored look holds against the system's, and the start doesn't write it again", async () => {
    for (const [stored, system, expected] of [
      ["light", "dark", LIGHT_BG],
      ["dark", "light", DARK_BG],
      ["sepia", "dark", DARK_BG],
      ["purple", "light", LIGHT_BG],
    ]) {
      const session = await shell.open(new RecordedBackend("no-library"), { theme: stored, colorScheme: system, load: false });
      const { page } = session;
      await page.addInitScript(() => {
        window.__writes = 0;
        const setItem = Storage.prototype.setItem;
        Storage.prototype.setItem = function (...args) {
          window.__writes++;
          return setItem.apply(this, args);
        };
      });
      await page.goto(`${shell.origin}/index.html`);
      await page.locator(".screen-box").waitFor();
      assert.equal(await bg(page), expected, `${stored} on ${system}`);
      assert.equal(await page.evaluate(() => window.__writes), 0);
      const saved = await page.evaluate(async () => (await import("/ui.js")).savedTheme());
      assert.equal(saved, ["light", "dark"].includes(stored) ? stored : "system", stored);
      await session.close();
    }
  });

  test("choosing a look stores it; “system” removes the attribute", async () => {
    const session = await shell.open(new RecordedBackend("no-library"), { colorScheme: "dark" });
    const { page } = session;
    const stored = await page.evaluate(async () => {
      const { applyTheme, savedTheme } = await import("/ui.js");
      applyTheme("light");
      const light = [document.documentElement.getAttribute("data-theme"), savedTheme()];
      applyTheme("system");
      return [light, [document.documentElement.getAttribute("data-theme"), localStorage.getItem("glimmerbox.theme")]];
    });
    assert.deepEqual(stored, [
      ["light", "light"],
      [null, "system"],
    ]);
    await session.close();
  });

  const storages = { unreadable: "can't be read", refuses: "refuses writes", throws: "throws on every call" };
  for (const [storage, what] of Object.entries(storages)) {
    test(`a storage that ${what}: the window starts, a choice lasts while it is open`, async () => {
      const session = await shell.open(new RecordedBackend("no-library"), { storage, colorScheme: "light" });
      const { page } = session;
      await page.locator(".screen-box").waitFor();
      const [saved, applied] = await page.evaluate(async () => {
        const { applyTheme, savedTheme } = await import("/ui.js");
        const before = savedTheme();
        applyTheme("dark");
        return [before, document.documentElement.getAttribute("data-theme")];
      });
      assert.equal(saved, "system");
      assert.equal(applied, "dark");
      assert.equal(await bg(page), DARK_BG);
      await session.close();
    });
  }
});

test("the two fonts come from the window's own files", async () => {
  const session = await shell.open(new RecordedBackend("no-library"));
  const { page } = session;
  await page.locator(".screen-box").waitFor();
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replaceAll('"', ""));
  });
  assert.deepEqual(fonts.sort(), ["Figtree", "Gabarito"]);
  const families = await page.evaluate(() => [
    getComputedStyle(document.querySelector(".screen-box h1")).fontFamily,
    getComputedStyle(document.querySelector(".screen-box p")).fontFamily,
  ]);
  assert.match(families[0], /^Gabarito/);
  assert.match(families[1], /^Figtree/);
  await session.close();
});

test("a keyboard focus shows a 2 px outline in the accent colour, 3 px away", async () => {
  const session = await shell.open(new RecordedBackend("family"));
  const { page } = session;
  await page.locator(".nav-link").first().waitFor();
  await page.keyboard.press("Tab");
  const outline = await page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    const accent = getComputedStyle(document.documentElement).getPropertyValue("--accent-ink").trim();
    const probe = document.createElement("span");
    probe.style.color = accent;
    document.body.append(probe);
    const accentRgb = getComputedStyle(probe).color;
    probe.remove();
    return { tag: el.tagName, style: style.outlineStyle, width: style.outlineWidth, offset: style.outlineOffset, color: style.outlineColor, accentRgb };
  });
  assert.equal(outline.tag, "BUTTON");
  assert.deepEqual([outline.style, outline.width, outline.offset], ["solid", "2px", "3px"]);
  assert.equal(outline.color, outline.accentRgb);
  await session.close();
});

test("when reduced motion is asked for, nothing moves", async () => {
  const animations = async (reducedMotion) => {
    const session = await shell.open(new RecordedBackend("family"), { reducedMotion });
    const { page } = session;
    await page.locator(".orb.calm").waitFor();
    await page.evaluate(async () => (await import("/ui.js")).toast("Saved."));
    const names = await page.evaluate(() => ({
      halo: getComputedStyle(document.querySelector(".orb-halo")).animationName,
      toast: getComputedStyle(document.getElementById("toast")).transitionDuration,
      running: document.getAnimations().length,
    }));
    await session.close();
    return names;
  };
  const moving = await animations("no-preference");
  assert.equal(moving.halo, "halo");
  assert.ok(moving.running > 0);
  const still = await animations("reduce");
  assert.deepEqual(still, { halo: "none", toast: "0s", running: 0 });
});
