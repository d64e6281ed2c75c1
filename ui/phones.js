// The "Phones & library" page. This module holds only what the window shell calls so far; the
// page itself replaces it whole.

import { h } from "./ui.js";

const SHORT_ID = 8;

/** The name a phone is shown under: chosen on this PC, else its own, else the start of its id. */
export function phoneLabel(device) {
  return device.desktop_name ?? device.name ?? device.device_id.slice(0, SHORT_ID);
}

export class PhonesView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    this.element = h(
      "section",
      { class: "page phones-page" },
      h(
        "div",
        { class: "phones-layout" },
        h("div", { class: "phones-main" }, h("header", { class: "page-head" }, h("h1", { text: "Phones" }))),
        h("div", { class: "phones-side" }),
      ),
    );
  }

  update() {}

  /** @param {"qr" | "code"} next */
  askName(next) {}

  openRestore() {}

  /** @param {HTMLElement} host */
  attachRestore(host) {}
}
