// What every page may ask of the window as a whole. The window shell (main.js) is the one
// implementation; pages import only this module, never the shell.

/** The built-in Favorites album's fixed id. */
export const FAVORITES_ALBUM_ID = "00000000-0000-4000-8000-000000000001";

/**
 * The page shown.
 * @typedef {{page: "timeline"} | {page: "albums"} | {page: "album", albumId: string}
 *   | {page: "removed"} | {page: "phones"}} Route
 */

/**
 * What a page may ask of the window.
 * @typedef {object} App
 * @property {import("./library.js").LibraryData} data the window's copy of the library (read-only)
 * @property {(route: Route) => void} go show another page
 * @property {(keys: string[], index: number, from: string) => void} view open the viewer on
 *   keys[index]; `from` is what its Back says
 * @property {(albumId: string, albumName: string) => void} chooseForAlbum switch to the timeline,
 *   choosing items to add to this album
 * @property {() => Promise<void>} refresh a forced poll of the status and the library; resolves
 *   when that poll has finished
 */

