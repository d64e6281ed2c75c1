// What the recorded-answer tests of the Phones & library page share.
import { START } from "./helpers.mjs";

/**
 * Opens the window of `shell` on the Phones & library page. A library without phones would show
 * its first-run setup over the window: it is marked done beforehand.
 */
export async function openPhonesPage(shell, backend, options = {}) {
  const session = await shell.open(backend, { clock: START, ...options, load: false });
  const libraryId = backend.recorded("status").library_id;
  await session.context.addInitScript((id) => window.localStorage.setItem(`glimmerbox.setup-done.${id}`, "1"), libraryId);
  await session.page.goto(`${shell.origin}/index.html`);
  await session.page.getByRole("button", { name: "Phones & library" }).click();
  await session.page.locator(".phones-side .side-card").first().waitFor();
  return session;
}

/** An element's text with its paragraphs' blank lines left out. */
export const flat = async (locator) => (await locator.innerText()).replace(/\n+/g, "\n");
/** The side card under this heading. */
export const sideCard = (page, heading) => page.locator(".side-card", { has: page.getByRole("heading", { name: heading, exact: true }) });
