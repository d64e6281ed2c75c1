// Small helpers the browser tests share.
import { RecordedBackend } from "./shell.mjs";

/** The time between status polls, as the window has it. */
export const POLL_MS = 3000;
/** The page's clock at the start of a test: 10:30 on 2 November 2026 in London. */
export const START = new Date("2026-11-02T10:30:00Z");

/** How long `asked` waits in real time: generous, so that only a call that never comes fails. */
const ASK_WAIT_MS = 300_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until the backend has been asked `command` at least `count` times. */
export async function asked(session, command, count) {
  const until = Date.now() + ASK_WAIT_MS;
  while (Date.now() < until) {
    if (session.calls(command).length >= count) return;
    await sleep(10);
  }
  throw new Error(`${command} was asked ${session.calls(command).length} times, not ${count}`);
}

/**
 * Moves the page's fake clock on until one more timed poll has asked for the status. A tick
 * that finds a poll still running does nothing, so this ticks until one starts; once the next
 * poll has started, every earlier timed poll has finished.
 */
export async function nextPoll(session) {
  const before = session.calls("status").length;
  for (let i = 0; i < 600; i++) {
    await session.page.clock.runFor(POLL_MS);
    for (let j = 0; j < 5; j++) {
      if (session.calls("status").length > before) return;
      await sleep(5);
    }
  }
  throw new Error("no poll ran");
}

/** A recorded scenario whose status is changed by `change` (values only, never keys). */
export function variant(scenario, change) {
  const backend = new RecordedBackend(scenario);
  const status = backend.recorded("status");
  change(status);
  backend.answer("status", { ok: status });
  return backend;
}

/** Replaces the status a backend answers from now on. */
export function restatus(backend, change) {
  const status = backend.recorded("status");
  change(status);
  backend.answer("status", { ok: status });
}

/** Every text the toast shows from now on, however soon the next one replaces it. */
export const recordToasts = (page) =>
  page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      const text = document.getElementById("toast")?.textContent;
      if (text && window.__toasts.at(-1) !== text) window.__toasts.push(text);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
/** Waits until the toast has shown this text since recordToasts. */
export const toastShown = (page, text) => page.waitForFunction((t) => window.__toasts.includes(t), text);
