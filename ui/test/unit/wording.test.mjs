// The wording functions: sizes, counts, lengths and times, the time-dependent ones in two time
// zones on either side of UTC.
import assert from "node:assert/strict";
import { after, before, describe, mock, test } from "node:test";
import { ago, bytes, dayLabel, duration, localDay, localLabel, meterWidth, monthLabel, plural, takenLabel, yearSpan } from "../../ui.js";

const table = (fn, cases) => {
  for (const [input, expected] of cases) assert.equal(fn(...input), expected, `${fn.name}(${input.map((v) => JSON.stringify(v)).join(", ")})`);
};

test("counts, sizes, lengths and meter widths", () => {
  table(plural, [
    [[1, "item"], "1 item"],
    [[0, "item"], "0 items"],
    [[1234, "item"], "1,234 items"],
    [[2, "phone needs", "phones need"], "2 phones need"],
  ]);
  table(bytes, [
    [[0], "0 bytes"],
    [[999], "999 bytes"],
    [[1000], "1 KB"],
    [[999_999], "1000 KB"],
    [[1_000_000], "1.0 MB"],
    [[1_550_000_000], "1.6 GB"],
    [[1_500_000_000_000], "1.50 TB"],
    [[12_345_000_000_000_000], "12,345.00 TB"],
  ]);
  table(duration, [
    [[42.4], "0:42"],
    [[135], "2:15"],
    [[3599.6], "1:00:00"],
    [[3723], "1:02:03"],
    [[-3], "0:00"],
  ]);
  table(meterWidth, [
    [[500_000_000_000, 2_000_000_000_000], "25%"],
    [[333, 1000], "33.3%"],
    [[1, 1_000_000_000_000], "1%"],
    [[1000, 1000], "100%"],
  ]);
});

// What the zone-dependent functions give in each zone: UTC±0 and −5 on these dates, and the
// two ends of the clock, a fixed UTC−8 and UTC+14, where the local day differs from UTC's.
const ZONES = {
  "Europe/London": { at1407: "31 October 2026, 14:07", at0430: "1 November 2026, 04:30", day: "2026-11-01" },
  "America/Chicago": { at1407: "31 October 2026, 09:07", at0430: "31 October 2026, 23:30", day: "2026-10-31" },
  "Etc/GMT+8": { at1407: "31 October 2026, 06:07", at0430: "31 October 2026, 20:30", day: "2026-10-31" },
  "Pacific/Kiritimati": { at1407: "1 November 2026, 04:07", at0430: "1 November 2026, 18:30", day: "2026-11-01" },
};

for (const [zone, expected] of Object.entries(ZONES)) {
  describe(`times in ${zone}`, () => {
    // "Now" is 10:30 on 2 November 2026 on this PC's clock.
    let now;
    before(() => {
      process.env.TZ = zone;
      now = new Date(2026, 10, 2, 10, 30, 0);
      mock.timers.enable({ apis: ["Date"], now: now.getTime() });
    });
    after(() => mock.timers.reset());
    const at = (y, mo, d, h, mi, s = 0) => new Date(y, mo - 1, d, h, mi, s).toISOString();
    const minus = (ms) => new Date(now.getTime() - ms).toISOString();

    test("ago", () => {
      table(ago, [
        [[null], "never"],
        [[""], "never"],
        [["12"], "12"],
        [["March"], "March"],
        [["2026-10-31"], "2026-10-31"],
        [["2026-02-30T10:00:00Z"], "2026-02-30T10:00:00Z"],
        [[minus(89_000)], "just now"],
        [[minus(-600_000)], "just now"],
        [[minus(90_000)], "2 minutes ago"],
        [[minus(59 * 60_000)], "59 minutes ago"],
        [[at(2026, 11, 2, 9, 20)], "an hour ago"],
        [[at(2026, 11, 2, 7, 0)], "4 hours ago"],
        [[at(2026, 11, 1, 21, 40)], "yesterday, 21:40"],
        [[at(2026, 10, 31, 14, 5)], "31 October, 14:05"],
        [[at(2025, 12, 24, 8, 0)], "24 December 2025, 08:00"],
      ]);
    });

    test("days, months and capture times read the same in every zone", () => {
      table(dayLabel, [
        [["2026-10-31"], "Saturday 31 October"],
        [["2025-10-31"], "Friday 31 October 2025"],
        [["2026-01-04"], "Sunday 4 January"],
      ]);
      table(monthLabel, [[["2026-10-31"], "October 2026"]]);
      table(takenLabel, [
        [["2026-10-31T23:30:00-05:00"], "Saturday 31 October 2026, 23:30"],
        [["2026-10-31T14:05:09+13:00"], "Saturday 31 October 2026, 14:05"],
        [["sometime last summer"], "sometime last summer"],
      ]);
    });

    test("local times and days follow the zone", () => {
      table(localLabel, [
        [["2026-10-31T14:07:00Z"], expected.at1407],
        [["2026-11-01T04:30:00Z"], expected.at0430],
        [["12"], "12"],
        [["March"], "March"],
        [["2026-10-31"], "2026-10-31"],
      ]);
      // 2026-11-01T04:30:00Z
      table(localDay, [[[1793507400], expected.day]]);
      table(yearSpan, [
        [[null, 1793507400], ""],
        [[1793507400, 1793507400], "2026"],
        [[1546300800 + 86400, 1793507400], "2019 – 2026"],
      ]);
    });
  });
}
