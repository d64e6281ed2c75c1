/*
 * Tests the QR drawing by parsing the SVG back into a grid of modules and checking that grid. One
 * test compares it module by module with a matrix encoded directly by libqrencode; the others pin
 * sizes and scales at known capacities and the error just past them. The parser reports a bad
 * shape as a test failure and returns what it has read so far, so callers still run their own
 * checks on a partial drawing.
 */
#include "core/src/server/phone_api/qr_svg.h"

#include <qrencode.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace glimmerbox_core::server {
namespace {

// What the drawing says: its size and, module by module, which squares are dark.
struct Drawing {
  int size = 0;
  int unit = 0;
  // Modules per side of the symbol itself, without the quiet zone.
  int modules = 0;
  // Indexed by row, then column, with the quiet zone taken off both.
  std::vector<std::vector<bool>> dark;
};

// Reads the SVG back, failing the test on anything outside the expected shape: one light
// background over the whole drawing, then one dark path of unit squares on the module grid,
// none of them in the quiet zone.
Drawing read_drawing(const std::string& svg) {
  Drawing drawing;
  const auto width_at = svg.find("width=\"");
  if (width_at == std::string::npos) {
    ADD_FAILURE() << "no width: " << svg.substr(0, 300);
    return drawing;
  }
  // 7 is the length of `width="`, and `atoi` stops at the closing quote. The number then goes into
  // `head`, so height, view box and background must all agree with it.
  drawing.size = std::atoi(svg.c_str() + width_at + 7);
  const std::string head = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" "
      "height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      drawing.size);
  const std::string tail = "\"/></svg>";
  // The length check matters because `head` ends and `tail` begins with a quote: a text sharing
  // one quote between them would pass both other tests, and the subtraction below would wrap
  // around.
  if (!svg.starts_with(head) || !svg.ends_with(tail) || svg.size() < head.size() + tail.size()) {
    ADD_FAILURE() << "unexpected SVG shape: " << svg.substr(0, 300);
    return drawing;
  }
  const std::string d = svg.substr(head.size(), svg.size() - head.size() - tail.size());

  // The path: "M{x} {y}h{u}v{u}h-{u}z" again and again, nothing else.
  std::vector<std::pair<int, int>> corners;
  std::size_t at = 0;
  // Moves `at` past the text only on a match, so that a failure message shows the place where
  // parsing stopped.
  const auto expect = [&](std::string_view text) {
    if (d.compare(at, text.size(), text) != 0) {
      return false;
    }
    at += text.size();
    return true;
  };
  // Gives -1 when there are no digits or the value doesn't fit an `int`, which the comparisons in
  // the loop then refuse.
  const auto number = [&]() {
    int value = -1;
    const auto [end, error] = std::from_chars(d.data() + at, d.data() + d.size(), value);
    at = end - d.data();
    return error == std::errc{} ? value : -1;
  };
  while (at < d.size()) {
    int x = -1, y = -1, u = -1;
    // The order of the operands is the grammar, as each one consumes input and `&&` stops at the
    // first mismatch. "M36 36h9v9h-9z" yields x 36, y 36 and u 9; the minus sign belongs to the
    // literal "h-", so the last number is read as a positive 9.
    const bool ok = expect("M") && (x = number()) >= 0 && expect(" ") && (y = number()) >= 0 &&
                    expect("h") && (u = number()) > 0 && expect("v") && number() == u &&
                    expect("h-") && number() == u && expect("z");
    if (!ok) {
      ADD_FAILURE() << "malformed path at " << at << ": " << d.substr(at, 40);
      return drawing;
    }
    if (drawing.unit == 0) {
      drawing.unit = u;
    }
    EXPECT_EQ(u, drawing.unit) << "every module is the same square";
    corners.emplace_back(x, y);
  }
  // A unit of 0 means that the path held no squares; testing it first keeps the remainder and the
  // divisions below from dividing by zero.
  if (drawing.unit == 0 || drawing.size % drawing.unit != 0) {
    ADD_FAILURE() << "the drawing is not a whole number of modules";
    return drawing;
  }
  // For a size of 261 and a unit of 9, that is 29 - 8 = 21.
  drawing.modules = drawing.size / drawing.unit - 2 * kQrQuietZone;
  drawing.dark.assign(drawing.modules, std::vector<bool>(drawing.modules, false));
  for (const auto& [x, y] : corners) {
    // Checked before dividing, since integer division would quietly round an off-grid corner onto
    // the grid.
    EXPECT_EQ(x % drawing.unit, 0);
    EXPECT_EQ(y % drawing.unit, 0);
    const int column = x / drawing.unit - kQrQuietZone;
    const int row = y / drawing.unit - kQrQuietZone;
    // Skipping the square after the failure keeps the indexes below within `dark`.
    if (column < 0 || row < 0 || column >= drawing.modules || row >= drawing.modules) {
      ADD_FAILURE() << "a dark module in the quiet zone at " << x << "," << y;
      continue;
    }
    EXPECT_FALSE(drawing.dark[row][column]) << "module drawn twice";
    drawing.dark[row][column] = true;
  }
  return drawing;
}

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The expected matrix comes from the same encoder call that `qr_svg` makes for text without a NUL,
// so this checks the drawing and its parameters, not the encoder.
TEST(QrSvg, DrawsTheEncodersMatrixAtLevelMWithQuietZoneAndScale) {
  const std::string payload =
      R"({"a":["192.168.1.20:47821"],"gx":2,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("k":"04a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718)"
      R"(293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071829","t":)"
      R"("0123456789abcdef0123456789abcdef"})";
  auto svg = qr_svg(payload);
  ASSERT_TRUE(svg) << svg.error().message();
  const Drawing drawing = read_drawing(*svg);

  std::unique_ptr<QRcode, QrFree> expected(
      QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  ASSERT_TRUE(expected);
  // Must hold before the loops, which index `dark` by the encoder's width.
  ASSERT_EQ(drawing.modules, expected->width);
  for (int row = 0; row < expected->width; ++row) {
    for (int column = 0; column < expected->width; ++column) {
      ASSERT_EQ(drawing.dark[row][column],
                (expected->data[row * expected->width + column] & 1) != 0)
          << "module " << row << "," << column;
    }
  }
  const int span = drawing.modules + 2 * kQrQuietZone;
  // Both bounds together pin the unit: it reaches 256 pixels, and one pixel less per module would
  // not.
  EXPECT_GE(drawing.unit * span, 256);
  EXPECT_LT((drawing.unit - 1) * span, 256) << "the least unit that reaches 256 pixels";
}

// At 177 modules the span is 185, so one pixel each falls short of 256 and two give 370.
TEST(QrSvg, PicksTheSmallestVersionAndModesAndScalesToAtLeast256Pixels) {
  struct Case {
    std::string text;
    int modules;
    int unit;
  };
  const std::vector<Case> cases = {
      // Version 1: 21 modules, 29 with the quiet zone, 9 pixels each (8 would give 232).
      {"hello", 21, 9},
      // 5596 digits fit version 40 at level M only in numeric mode (8-bit holds 2331 bytes).
      {std::string(5596, '7'), 177, 2},
      // The most bytes that version 40 holds at level M.
      {std::string(2331, 'x'), 177, 2},
  };
  for (const auto& c : cases) {
    auto svg = qr_svg(c.text);
    ASSERT_TRUE(svg) << c.text.size() << ": " << svg.error().message();
    const Drawing drawing = read_drawing(*svg);
    EXPECT_EQ(drawing.modules, c.modules) << c.text.size();
    EXPECT_EQ(drawing.unit, c.unit) << c.text.size();
    // The 8 is the quiet zone on both sides, four modules each.
    EXPECT_EQ(drawing.size, c.unit * (c.modules + 8)) << c.text.size();
  }
}

// Each text is one character past the capacity that the test above fills: 2331 bytes or 5596
// digits.
TEST(QrSvg, TextTooLongForAnyVersionIsAnInternalError) {
  for (const std::string& text : {std::string(2332, 'x'), std::string(5597, '7')}) {
    auto svg = qr_svg(text);
    ASSERT_FALSE(svg) << text.size();
    EXPECT_EQ(svg.error().code(), "internal");
    EXPECT_EQ(svg.error().status(), 500);
    EXPECT_EQ(svg.error().retry(), RetryAdvice::Later);
    EXPECT_TRUE(svg.error().message().starts_with("QR code: ")) << svg.error().message();
  }
}

}  // namespace
}  // namespace glimmerbox_core::server
