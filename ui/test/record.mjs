// Records a scenario from gx-commands on a fixture library into ui/test/recorded/<name>.json:
//   node ui/test/record.mjs family [name]
// Folder paths are written under one stand-in root, so the files read the same on every
// machine. Hand-made variants of a recorded file change values, never keys.
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { checkAnswer } from "./command_table.mjs";
import { RECORDED_DIR, RealBackend } from "./shell.mjs";

const STAND_IN = "/glimmerbox-test";
const [scenario, name = scenario] = process.argv.slice(2);
if (!scenario) {
  console.error("usage: node ui/test/record.mjs family|empty [name]");
  process.exit(2);
}

// What the window asks of a library, and with what; arguments made from the answers before.
// The changes come last, so that every answer before them is of the fixture as it was made.
const CALLS = [
  ["status"],
  ["app_info"],
  ["update_status"],
  ["timeline", { since: 0 }],
  ["albums"],
  ["health"],
  ["recently_removed"],
  ["index_backups"],
  ["pairing_status"],
  ["install_code"],
  ["item_details", (answers) => ({ assetKey: answers.timeline.ok?.items[0]?.asset_key ?? "" })],
  ["create_album", { name: "Recorded album" }],
  ["add_to_album", (answers) => ({ albumId: answers.create_album.ok ?? "", assetKeys: (answers.timeline.ok?.items ?? []).slice(0, 1).map((i) => i.asset_key) })],
];

const backend = await RealBackend.start({ scenario });
const places = [
  [path.dirname(backend.manifest.root), STAND_IN],
  [backend.dir, STAND_IN],
].sort((a, b) => b[0].length - a[0].length);
const standIn = (value) => {
  if (typeof value === "string") return places.reduce((text, [from, to]) => text.split(from).join(to), value);
  if (Array.isArray(value)) return value.map(standIn);
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, standIn(v)]));
  return value;
};

const answers = {};
try {
  for (const [command, made] of CALLS) {
    const answer = await backend.call(command, typeof made === "function" ? made(answers) : made);
    if ("ok" in answer) {
      const problems = checkAnswer(command, answer.ok);
      if (problems.length > 0) throw new Error(`${command} broke the command table:\n${problems.join("\n")}`);
    }
    answers[command] = standIn(answer);
  }
} finally {
  await backend.close();
}
const file = path.join(RECORDED_DIR, `${name}.json`);
await writeFile(file, `${JSON.stringify({ scenario: name, description: `Recorded from the "${scenario}" fixture.`, answers }, null, 2)}\n`);
console.log(`wrote ${file}`);
