// The viewer over the window. This module holds only what the window shell calls so far; the
// viewer itself replaces it whole.

import { toast } from "./ui.js";

/**
 * @param {import("./app.js").App} app
 * @param {string[]} keys
 * @param {number} index
 * @param {string} from what the viewer's Back says
 */
export function openViewer(app, keys, index, from) {}

/**
 * Opens an item's main file in another program, without the viewer.
 * @param {string} assetKey
 */
export function openInAnotherApp(assetKey) {
  toast("not built yet: openInAnotherApp", "error");
}
