// The PC's first-run setup over the window once a new library is open: step 2, signing up so
// phones can back up away from home (skippable), and step 3, getting the phone app and pairing
// the first phone. It shows once per library; also the warning for a library kept in a
// cloud-synced folder.

import { invoke } from "./api.js";
import { SIGN_UP_PRIVACY, signUpForm } from "./signup.js";
import { button, focusables, h, holdFocus, svgDataUrl, toast } from "./ui.js";

const DONE_KEY = "glimmerbox.setup-done.";
/** The desktop's word for a sync app that gave no name. */
const UNNAMED_PROVIDER = "a cloud service";
const HTTPS = "https://";

/** A setup card is on screen. */
let open = false;
/**
 * Libraries whose card was closed in this run. A storage that refuses reading or writing would
 * otherwise show the card after every poll.
 */
const closedThisRun = new Set();

/** @param {string} provider */
export function cloudSyncWarning(provider) {
  const named = provider !== UNNAMED_PROVIDER;
  const p = named ? provider : "a sync app";
  const q = named ? provider : "It";
  const r = named ? provider : "it";
  return `This library is in a folder ${p} keeps in the cloud. ${q} can upload every photo and video, keep files only online to save space, and delete them from this PC when they’re deleted elsewhere. Glimmerbox works here, but a folder outside ${r} is safer.`;
}

function markedDone(libraryId) {
  if (closedThisRun.has(libraryId)) return true;
  try {
    return window.localStorage.getItem(DONE_KEY + libraryId) === "1";
  } catch {
    return false;
  }
}

function markDone(libraryId) {
  closedThisRun.add(libraryId);
  try {
    window.localStorage.setItem(DONE_KEY + libraryId, "1");
  } catch {
    // Not asked again in this run; the next start of the program shows it once more.
  }
}

/**
 * @param {import("./app.js").App} app
 * @param {import("./api.js").Status} status
 * @param {() => void} pair opens the name step of a QR pairing
 */
export function maybeShowSetup(app, status, pair) {
  if (open || !status.library_id || status.state !== "running") return;
  // A closed store lists no phones whatever the library holds: only an open one can tell a
  // library without phones.
  if (status.library_link && status.library_link.state !== "connected") return;
  if ((status.devices ?? []).length > 0) {
    // A library that has had a phone is past its first run, even when it comes to have none.
    if (!markedDone(status.library_id)) markDone(status.library_id);
    return;
  }
  if (markedDone(status.library_id)) return;
  open = true;
  const libraryId = status.library_id;
  const syncedBy = status.drive?.synced_by ?? null;
  const card = h("div", { class: "setup-card rise", attrs: { role: "region", "aria-label": "Set up Glimmerbox" } });
  const backdrop = h("div", { class: "modal-backdrop setup-backdrop" }, card);

  let release = () => {};
  const close = () => {
    markDone(libraryId);
    open = false;
    backdrop.remove();
    release();
  };
  /** A new step replaces the card's controls: the focus goes to the first of the new ones. */
  const focusStep = () => {
    if (backdrop.isConnected) focusables(card)[0]?.focus();
  };
  const warning = () => (syncedBy ? h("div", { class: "notice warn small setup-warning", text: cloudSyncWarning(syncedBy) }) : null);
  const label = (text) => h("div", { class: "step-label", text });

  const step3 = () => {
    const qrBox = h("div", { class: "setup-qr" });
    const address = h("span", { class: "setup-address" });
    card.replaceChildren(
      ...[
        warning(),
        label("Step 3 of 3"),
        h("h2", { text: "Pair your first phone" }),
        h(
          "div",
          { class: "setup-row" },
          qrBox,
          h(
            "ol",
            { class: "setup-steps" },
            h("li", {}, "Scan this with the phone’s camera to get the Glimmerbox app, or go to ", address, " on the phone."),
            h("li", { text: "Open the app. It asks to scan the pairing code this PC shows next." }),
          ),
        ),
        h("p", { class: "small muted", text: "Each phone pairs once." }),
        h(
          "div",
          { class: "actions" },
          button("Later", close, "quiet"),
          button(
            "Show the pairing code",
            () => {
              close();
              app.go({ page: "phones" });
              pair();
            },
            "primary",
          ),
        ),
      ].filter(Boolean),
    );
    invoke("install_code").then(
      (link) => {
        qrBox.replaceChildren(
          h("img", {
            class: "qr",
            attrs: { src: svgDataUrl(link.qr_svg), alt: "QR code for getting the Glimmerbox app", width: 150, height: 150 },
          }),
        );
        address.textContent = link.url.startsWith(HTTPS) ? link.url.slice(HTTPS.length) : link.url;
      },
      () => qrBox.remove(),
    );
    focusStep();
  };

  const step2 = () => {
    card.replaceChildren(
      ...[
        warning(),
        label("Step 2 of 3"),
        h("h2", { text: "Back up away from home too" }),
        h("p", {
          text: "At home, phones back up to this PC over your Wi-Fi. Sign up with your email address and they can back up from anywhere, through Glimmerbox’s relay, end-to-end encrypted. There’s no password: Glimmerbox emails you a code.",
        }),
        h("p", { class: "small muted", text: SIGN_UP_PRIVACY }),
        signUpForm((created) => {
          toast(created ? "Signed up." : "Signed in.");
          app.refresh();
          step3();
        }),
        h("div", { class: "actions" }, button("Skip for now", step3, "quiet")),
      ].filter(Boolean),
    );
    focusStep();
  };

  if (status.relay && !status.account_email) step2();
  else step3();
  document.body.append(backdrop);
  release = holdFocus(backdrop);
}
