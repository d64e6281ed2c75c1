/*
 * Pins the removed-phones file down to its bytes and checks what reading it back gives. The
 * fixture writes through the real writer, then the tests damage the file as text and read it
 * again, expecting either the entries or the exact reason for refusing them. Further tests cover a
 * missing file, a leftover temporary file and a layout with another library's id.
 */
#include "core/src/removed_phones.h"

#include <gtest/gtest.h>

#include "tests/support/test_library.h"

namespace glimmerbox_core::index_backup {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using glimmerbox_test::TestLibrary;
using glimmerbox_test::write_file;

// Listed with the higher device id first, so the writer has to swap them: a written file reads
// back as kTwo[1], kTwo[0].
const std::vector<RemovedPhone> kTwo = {
    {"b2c1f8a0-52d6-4f3a-9f60-7d4c2e1b0a99", "2024-06-01T10:00:00Z"},
    {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "2024-05-01T09:30:00.25Z"},
};

// Gives a fixed text for the other two outcomes, so a comparison with an expected reason fails
// readably instead of following a null pointer.
std::string reason_of(const RemovedPhonesRead& read) {
  const auto* problem = std::get_if<RemovedPhonesProblem>(&read);
  return problem ? problem->reason : "(no problem)";
}

class RemovedPhones : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path file() const { return removed_phones_path(library_.layout()); }
  [[nodiscard]] RemovedPhonesRead read() const {
    return read_removed_phones(library_.layout(), key_);
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on and fails at its own
  // checks.
  void write(std::vector<RemovedPhone> entries) {
    auto written = write_removed_phones(library_.layout(), key_, std::move(entries));
    ASSERT_TRUE(written) << written.error().display();
  }
  // The file's text with one piece replaced, as an edit by hand would leave it.
  void edit(std::string_view from, std::string_view to) {
    auto text = read_file(file());
    // Only the first match is replaced. The assertion below stops an edit that matches nothing
    // from passing as a tested change.
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_file(file(), text);
  }

  TestLibrary library_;
  identity::IndexMacKey key_ = TestLibrary::mac_key();
};

TEST_F(RemovedPhones, IsWrittenSortedWithItsMacAndReadBackInFileOrder) {
  write(kTwo);
  // The signed text is spelled out here instead of calling removed_phones_mac, so a change to the
  // label, the order or the spacing fails this test.
  const auto expected_mac =
      identity::mac_hex(key_,
                        "[\"removed-phones-mac\",[[\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\","
                        "\"2024-05-01T09:30:00.25Z\"],[\"b2c1f8a0-52d6-4f3a-9f60-7d4c2e1b0a99\","
                        "\"2024-06-01T10:00:00Z\"]]]");
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"format\": 1,\n"
            "  \"removed\": [\n"
            "    {\n"
            "      \"device_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\n"
            "      \"removed_at\": \"2024-05-01T09:30:00.25Z\"\n"
            "    },\n"
            "    {\n"
            "      \"device_id\": \"b2c1f8a0-52d6-4f3a-9f60-7d4c2e1b0a99\",\n"
            "      \"removed_at\": \"2024-06-01T10:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"mac\": \"" +
                expected_mac + "\"\n}");
  // The path is copied because += changes its left side. A finished write leaves no temporary
  // file, since it was renamed to the target.
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".tmp"));
  EXPECT_EQ(read(), RemovedPhonesRead(std::vector<RemovedPhone>{kTwo[1], kTwo[0]}));
}

TEST_F(RemovedPhones, TheSignedTextSortsByDeviceThenTime) {
  // Given as b/2, a/9, a/1, signed as a/1, a/9, b/2: the two entries for "a" show that time
  // decides when the ids are equal.
  const std::vector<RemovedPhone> entries = {{"b", "2"}, {"a", "9"}, {"a", "1"}};
  EXPECT_EQ(removed_phones_mac(entries),
            R"(["removed-phones-mac",[["a","1"],["a","9"],["b","2"]]])");
}

TEST_F(RemovedPhones, AnEmptyListIsWrittenAsAnEmptyArray) {
  write({});
  EXPECT_NE(read_file(file()).find("\"removed\": []"), std::string::npos);
  EXPECT_NE(read_file(file()).find(identity::mac_hex(key_, R"(["removed-phones-mac",[]])")),
            std::string::npos);
  // An empty list with a good MAC is a list of no phones, a different outcome from
  // NoRemovedPhonesFile.
  EXPECT_EQ(read(), RemovedPhonesRead(std::vector<RemovedPhone>{}));
}

TEST_F(RemovedPhones, EntriesReorderedByHandStillCheckAndAnyFormatReads) {
  write(kTwo);
  // Swap the two device ids together with their times: the same list in another order.
  auto text = read_file(file());
  // Each entry opens with four spaces and "{". The second search starts one character further on,
  // or it would find the first entry again.
  const auto first = text.find("    {\n");
  const auto second = text.find("    {\n", first + 1);
  const auto end = text.find("    }\n", second);
  const auto a = text.substr(first, second - first - 2);  // first entry without ",\n"
  const auto b = text.substr(second, end + 5 - second);   // second entry up to "}"
  // The second entry now comes first, then the separator, then the first entry. The text from end
  // + 5 on begins after the five characters of "    }", so the line break and closing bracket stay
  // as they were.
  text = text.substr(0, first) + b + ",\n" + a + text.substr(end + 5);
  write_file(file(), text);
  // The MAC text holds only the label and the pairs, so another format number doesn't change it.
  edit("\"format\": 1", "\"format\": 7");
  EXPECT_EQ(read(), RemovedPhonesRead(kTwo));
}

TEST_F(RemovedPhones, AnyOtherEditIsChangedOutsideTheProgram) {
  const std::string changed = file().string() + " was changed outside Glimmerbox";
  // One edit each for a changed time, an added entry and a dropped entry. All three leave valid
  // JSON, so it is the MAC check that refuses them and not the parser.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"2024-06-01T10:00:00Z", "2024-06-02T10:00:00Z"},
      {"  \"removed\": [\n",
       "  \"removed\": [\n    {\"device_id\": \"c\", \"removed_at\": \"2024-01-01T00:00:00Z\"},\n"},
      {"    {\n      \"device_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\n"
       "      \"removed_at\": \"2024-05-01T09:30:00.25Z\"\n    },\n",
       ""},
  };
  for (const auto& [from, to] : edits) {
    // Each edit starts from a freshly written file, so that no refusal is owed to the edit before
    // it.
    write(kTwo);
    edit(from, to);
    EXPECT_EQ(reason_of(read()), changed) << from;
  }
  write(kTwo);
  auto text = read_file(file());
  // The 8 is the length of "mac": " with its quotes, colon and space, so mac_at points to the
  // first of the 64 hex digits.
  const auto mac_at = text.find("\"mac\": \"") + 8;
  for (std::size_t i = mac_at; i < mac_at + 64; ++i) {
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  write_file(file(), text);
  EXPECT_EQ(reason_of(read()), changed) << "the MAC in capitals";

  write(kTwo);
  // The file itself is untouched here; only the key differs, and the reason is the same as for an
  // edited file.
  EXPECT_EQ(reason_of(read_removed_phones(library_.layout(), TestLibrary::mac_key(2))), changed)
      << "another library's key";
}

TEST_F(RemovedPhones, ReadingTellsNoFileFromAFileThatCantBeTrusted) {
  EXPECT_EQ(read(), RemovedPhonesRead(NoRemovedPhonesFile{}));

  const auto path = file().string();
  // Three ways to be invalid: JSON cut off in the middle, a missing field, and a negative number
  // where format is unsigned.
  write_file(file(), "{\"format\": 1, \"removed\": [");
  EXPECT_TRUE(reason_of(read()).starts_with(path + " isn't valid: ")) << reason_of(read());
  write_file(file(), R"({"format": 1, "removed": []})");
  EXPECT_EQ(reason_of(read()), path + " isn't valid: missing field `mac`");
  write_file(file(), R"({"format": -1, "removed": [], "mac": ""})");
  EXPECT_TRUE(reason_of(read()).starts_with(path + " isn't valid: ")) << reason_of(read());

  fs::remove(file());
  // A folder in the file's place exists but can't be read as a file, which gives a read error
  // other than "no such file".
  fs::create_directory(file());
  EXPECT_TRUE(reason_of(read()).starts_with("can't read " + path + ": ")) << reason_of(read());
}

TEST_F(RemovedPhones, ALeftoverTemporaryFileIsOverwritten) {
  // The leftover is longer than the new text, so a write that didn't shorten it would leave x's
  // behind the JSON and the read would fail.
  write_file(fs::path(file()) += ".tmp", std::string(10000, 'x'));
  write(kTwo);
  EXPECT_EQ(read(), RemovedPhonesRead(std::vector<RemovedPhone>{kTwo[1], kTwo[0]}));
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".tmp"));
}

TEST_F(RemovedPhones, WritingChecksTheLibraryFirst) {
  auto other = library_.layout();
  // Same folder, different id: the identity check must refuse this before anything is written, as
  // the last line confirms.
  other.library_id = *parse_uuid_strict("0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10");
  const auto written = write_removed_phones(other, key_, kTwo);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<CoreError::Unavailable>()) << written.error().display();
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace glimmerbox_core::index_backup
