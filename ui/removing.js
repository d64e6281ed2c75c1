// Recently removed, and asking before items leave the library. This module holds only what the
// window shell calls so far; the page itself replaces it.

import { h } from "./ui.js";

export class RecentlyRemovedView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    this.element = h(
      "section",
      { class: "page removed-page choosing" },
      h("header", { class: "page-head" }, h("h1", { text: "Recently removed" })),
    );
  }

  showing() {}

  update() {}
}
