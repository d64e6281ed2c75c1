// The PC's first-run setup. This module holds only what the window shell calls so far; the
// setup itself replaces it whole.

/**
 * @param {import("./app.js").App} app
 * @param {import("./api.js").Status} status
 * @param {() => void} pair opens the name step of a QR pairing
 */
export function maybeShowSetup(app, status, pair) {}
