// The Timeline page. This module holds only what the window shell calls so far; the page
// itself replaces it whole.

import { h } from "./ui.js";

export class TimelineView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    this.element = h("section", { class: "timeline-page" }, h("header", { class: "page-head" }, h("h1", { text: "Timeline" })));
  }

  update() {}

  showing() {}

  hiding() {}

  /** @param {string} albumId @param {string} albumName */
  chooseFor(albumId, albumName) {}
}
