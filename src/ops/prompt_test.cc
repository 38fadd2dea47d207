// The question prompt and the publication of new files.
#include "ops/prompt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "ops/publish.h"

namespace vtl::ops {
namespace {

// "ye" and "" are neither exact, folded nor a shorthand, and "是的" is not the single-character
// shorthand, so all three map to nothing.
TEST(MapChoice, ExactFoldedAndYesNoInBothLanguages) {
  const std::vector<std::string> yes_no = {"yes", "no"};
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"yes", "yes"}, {"YES", "yes"}, {"Yes", "yes"}, {"y", "yes"}, {"Y", "yes"},
      {"是", "yes"},  {"no", "no"},   {"N", "no"},    {"n", "no"},  {"否", "no"},
      {"ye", {}},     {"", {}},       {"是的", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(MapChoice(c.typed, yes_no), c.want) << c.typed;

  const std::vector<std::string> review = {"save", "edit", "quit"};
  EXPECT_EQ(MapChoice("EDIT", review), "edit");
  EXPECT_EQ(MapChoice("Edit", review), "edit");
  // "y"/"n" only stand for yes/no where both are offered.
  EXPECT_EQ(MapChoice("y", review), std::nullopt);
  // Two choices equal ignoring case leave a folded value unmapped; an exact
  // one still maps.
  const std::vector<std::string> twins = {"Auto", "auto"};
  EXPECT_EQ(MapChoice("AUTO", twins), std::nullopt);
  EXPECT_EQ(MapChoice("Auto", twins), "Auto");
}

// in and out are declared before prompt, so both exist before the prompt takes references to them.
// Tests feed whole input scripts and compare the exact output.
struct Session {
  explicit Session(std::string input, bool chinese = false)
      : in(std::move(input)), prompt(in, out, chinese) {}
  std::istringstream in;
  std::ostringstream out;
  Prompt prompt;
};

// The empty line takes "shop" and "  web " is trimmed. "bad\tvalue" fails the control-byte test,
// so Name is asked again and takes "fine". "maybe" maps to no choice and "Y" maps to "yes". Each
// refusal prints the invalid message and repeats the question, as the output shows.
TEST(Prompt, DefaultsTrimmingAndInvalidValuesAskedAgain) {
  Session s("\n  web \nbad\tvalue\nfine\nmaybe\nY\n");
  EXPECT_EQ(s.prompt.Ask({"Service", "服务"}, "shop").value(), "shop");
  EXPECT_EQ(s.prompt.Ask({"Service again", "服务"}, "shop").value(), "web");
  EXPECT_EQ(s.prompt.Ask({"Name", "名称"}, "").value(), "fine");
  EXPECT_EQ(s.prompt.Choice({"Save?", "保存？"}, {"yes", "no"}, "no").value(), "yes");
  EXPECT_EQ(s.out.str(),
            "Service [shop]: Service again [shop]: Name []: "
            "Invalid value; try again or type :quit to cancel.\n"
            "Name []: Save? (yes/no) [no]: "
            "Invalid value; try again or type :quit to cancel.\n"
            "Save? (yes/no) [no]: ");
}

// The empty line sends the empty default to the validator, which refuses it, so the question
// repeats until "r1".
TEST(Prompt, RequiredAnswerRefusesTheEmptyDefault) {
  Session s("\nr1\n");
  auto r = s.prompt.Ask({"Rule ID", "规则 ID"}, "", [](std::string_view v) { return !v.empty(); });
  EXPECT_EQ(r.value(), "r1");
  EXPECT_NE(s.out.str().find("Invalid value"), std::string::npos);
}

// The answer 0x01 is refused with the Chinese message. Input then ends, so a line feed is printed
// and the uncommitted end-of-input error follows; its message stays English.
TEST(Prompt, ChineseTexts) {
  Session s("否\n\x01\n", /*chinese=*/true);
  EXPECT_EQ(s.prompt.Choice({"Save?", "保存？"}, {"yes", "no"}, "yes").value(), "no");
  auto r = s.prompt.Ask({"Name", "名称"}, "x");
  EXPECT_FALSE(r);
  EXPECT_EQ(s.out.str(),
            "保存？ (yes/no) [yes]: 名称 [x]: 无效的值；请重试，或输入 :quit 取消。\n名称 [x]: \n");
  EXPECT_EQ(r.error().message(), "input ended; configuration not saved");
}

// Covers cancel and end of input both before and after set_committed. The padded case shows that
// ":quit" is recognised after trimming.
TEST(Prompt, QuitAndEndOfInputBeforeAndAfterSaving) {
  struct Case {
    std::string input;
    bool committed;
    std::string message;
  } cases[] = {
      {":quit\nlater\n", false, "cancelled; configuration not saved"},
      {"  :quit  \nlater\n", true, "configuration saved; remaining setup cancelled"},
      {"", false, "input ended; configuration not saved"},
      {"", true, "configuration saved; remaining setup skipped"},
  };
  for (const auto& c : cases) {
    Session s(c.input);
    s.prompt.set_committed(c.committed);
    auto r = s.prompt.Ask({"Q", "问"}, "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The error sticks: a later question returns it without reading.
    auto again = s.prompt.Ask({"Q2", "问2"}, "d");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.message);
  }
}

// A 100-byte line against a 64-byte limit fails on the 65th byte, before the line feed is reached.
TEST(Prompt, OverlongAnswerFails) {
  std::istringstream in(std::string(100, 'a') + "\n");
  std::ostringstream out;
  Prompt p(in, out, false, 64);
  auto r = p.Ask({"Q", "问"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "answer exceeds 64 bytes");
}

// Three questions, collected again after each ":back", as a wizard does.
Result<std::vector<std::string>> Collect(Prompt& p) {
  // Each pass starts from an empty list. A back error restarts the loop, any other error returns,
  // and success returns all three answers.
  for (;;) {
    std::vector<std::string> got;
    Status st = Ok();
    for (auto q : {Text{"First", "一"}, Text{"Second", "二"}, Text{"Third", "三"}}) {
      auto r = p.Ask(q, "");
      if (!r) {
        st = Err(r.error());
        break;
      }
      got.push_back(*r);
    }
    if (st) return got;
    if (!IsBack(st.error())) return Err(st.error());
  }
}

// The first ":back" has no history, so it only repeats First. The one at Third resumes at Second,
// where the empty line keeps b. The next one at Third resumes at Second again, where "B" replaces
// b, so the result is a, B, c.
TEST(Prompt, BackReplaysEarlierAnswersAndResumesAtThePreviousQuestion) {
  Session s(":back\na\nb\n:back\n\n:back\nB\nc\n");
  auto r = Collect(s.prompt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(s.out.str(),
            "First []: Already at the first step.\n"
            "First []: Second []: Third []: "
            // back from Third: First is replayed silently, Second offers b.
            "Second [b]: Third []: "
            // back again, to Second, which still offers b.
            "Second [b]: Third []: ");
}

// With navigation off, ":back" is neither intercepted nor stored; it passes the default test like
// any other text.
TEST(Prompt, BackIsPlainTextWithoutNavigation) {
  Session s(":back\n");
  s.prompt.set_navigation(false);
  EXPECT_EQ(s.prompt.Ask({"Q", "问"}, "").value(), ":back");
}

// Each case sets or unsets the three variables before calling DefaultLanguage. In the third case
// the empty LC_ALL is skipped, so LC_MESSAGES decides "en" even though LANG is Chinese. The
// variables are unset at the end so later tests see none.
TEST(DefaultLanguage, FirstNonEmptyLocaleVariableDecides) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "en"},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh"},
      {"", "en_US.UTF-8", "zh_CN.UTF-8", "en"},
      {"zh_TW", "en_US", "", "zh"},
      {nullptr, nullptr, "C", "en"},
  };
  for (const auto& c : cases) {
    int i = 0;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = i == 0 ? c.lc_all : i == 1 ? c.lc_messages : c.lang;
      ++i;
      if (v) {
        ::setenv(name, v, 1);
      } else {
        ::unsetenv(name);
      }
    }
    EXPECT_EQ(DefaultLanguage(), c.want);
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
}

// Sorted directory entry names, so a leftover temporary file shows up as an extra name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A new file is 0600 and has one link once the temporary name is removed. A second publish fails
// at link and keeps the first content. A dangling symbolic link is refused without creating its
// target. A missing directory fails at the temporary file's open.
TEST(PublishInitFile, NewPrivateFileAndNeverOverwrites) {
  testutil::TempDir dir;
  std::string path = dir.File("new.vtl");
  ASSERT_TRUE(PublishInitFile(path, "first\n"));
  EXPECT_EQ(ReadFile(path).value(), "first\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);

  auto again = PublishInitFile(path, "second\n");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("link " + dir.path() + "/.vantorel-init-"))
      << again.error().message();
  EXPECT_TRUE(again.error().message().ends_with(" " + path + ": file exists"))
      << again.error().message();
  EXPECT_EQ(ReadFile(path).value(), "first\n");
  // No temporary name is left behind, on success or failure.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"new.vtl"});

  // A dangling symbolic link at the final name is not followed either.
  std::string link = dir.File("link.vtl");
  std::filesystem::create_symlink(dir.File("elsewhere"), link);
  EXPECT_FALSE(PublishInitFile(link, "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));

  auto missing = PublishInitFile(dir.File("no/such/dir/x.vtl"), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open " + dir.path() + "/no/such/dir/"))
      << missing.error().message();
}

}  // namespace
}  // namespace vtl::ops
