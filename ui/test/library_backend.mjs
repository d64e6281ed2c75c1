// Recorded answers for the timeline's and the viewer's tests: a scenario's answers, plus
// `item_details` answered per asset key from the scenario's "item_details_by_key".
import { readFileSync } from "node:fs";
import path from "node:path";
import { RECORDED_DIR, RecordedBackend } from "./shell.mjs";

export class LibraryBackend extends RecordedBackend {
  /** @param {string | object} scenario a file name in ui/test/recorded, or the scenario itself */
  constructor(scenario = "timeline") {
    const data =
      typeof scenario === "string" ? JSON.parse(readFileSync(path.join(RECORDED_DIR, `${scenario}.json`), "utf8")) : scenario;
    super(data);
    this.byKey = structuredClone(data.item_details_by_key ?? {});
    this.fallbackDetails = this.answers.item_details;
    /** @type {Array<{matches: (command: string, args: any) => boolean, released: Promise<void>}>} */
    this.holds = [];
  }

  /**
   * Holds back the answers of a command (of one asset key, when given) until the returned
   * function is called; the call itself is logged when it arrives.
   * @returns {() => void}
   */
  hold(command, assetKey) {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const hold = { matches: (c, args) => c === command && (assetKey === undefined || args?.assetKey === assetKey), released };
    this.holds.push(hold);
    return () => {
      this.holds.splice(this.holds.indexOf(hold), 1);
      release();
    };
  }

  /** Replaces the answer for one key: {"ok": …} or {"error": …}, optionally with "delay_ms". */
  details(key, entry) {
    this.byKey[key] = entry;
  }

  async call(command, args) {
    if (command === "item_details" && args && typeof args.assetKey === "string") {
      this.answers.item_details = this.byKey[args.assetKey] ?? this.fallbackDetails;
    }
    const held = this.holds.find((hold) => hold.matches(command, args));
    const answer = await super.call(command, args);
    if (held) await held.released;
    return answer;
  }
}
