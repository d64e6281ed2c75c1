// The Albums page and one album's page. This module holds only what the window shell calls so
// far; the pages themselves replace it whole.

import { h } from "./ui.js";

export class AlbumsView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    this.element = h("section", { class: "page albums-page" }, h("header", { class: "page-head" }, h("h1", { text: "Albums" })));
  }

  showList() {}

  /** @param {string} albumId */
  showAlbum(albumId) {}

  update() {}
}
