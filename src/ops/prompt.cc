/*
 * Runs a line-based question loop over an input and an output stream. Each question prints its
 * translated text, an optional choice list and a bracketed default, then reads one bounded line,
 * trims it and tests it before returning it. Ask and Choice both go through Question, which keeps
 * the shared state: the first error, which every later call returns, and, while navigation is on,
 * a map of accepted answers and the ordered history of keys. A ":back" answer stores the previous
 * key as the resume point and returns the back error. The caller must then ask the same questions
 * in the same order, and those before the resume point are answered from the map without reading.
 */
#include "ops/prompt.h"

#include <cstdlib>

#include "base/strings.h"

namespace vtl::ops {

namespace {

constexpr Text kFirstStep{"Already at the first step.", "已经是第一步。"};
constexpr Text kInvalid{"Invalid value; try again or type :quit to cancel.",
                        "无效的值；请重试，或输入 :quit 取消。"};

// Strips ASCII whitespace from both ends. An empty or all-space input gives an empty view, so an
// answer of only spaces takes the default.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Bytes below 0x20 include tab, so "bad\tvalue" is refused even though Trim keeps its inner tab.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string DefaultLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    // Only the first non-empty variable decides: "C" or "en_US" ends the search with "en" and
    // never falls through to LANG.
    return HasPrefix(v, "zh") ? "zh" : "en";
  }
  return "en";
}

bool IsBack(const Error& e) { return e.message() == kBackError; }

// Tries three rules and stops at the first that decides: an exact match, then a unique
// case-insensitive match, then y/n/是/否 when both "yes" and "no" are offered. With {"Auto","auto"},
// "AUTO" folds to two choices and returns nullopt before the yes/no rule is reached.
std::optional<std::string> MapChoice(std::string_view value,
                                     const std::vector<std::string>& choices) {
  for (const auto& c : choices) {
    if (c == value) return c;
  }
  std::optional<std::string> folded;
  int matches = 0;
  std::string lower = ToLower(value);
  for (const auto& c : choices) {
    if (ToLower(c) == lower) {
      folded = c;
      ++matches;
    }
  }
  if (matches == 1) return folded;
  if (matches > 1) return std::nullopt;
  bool yes_no = false, has_no = false;
  for (const auto& c : choices) {
    yes_no = yes_no || c == "yes";
    has_no = has_no || c == "no";
  }
  if (!(yes_no && has_no)) return std::nullopt;
  if (lower == "y" || value == "是") return "yes";
  if (lower == "n" || value == "否") return "no";
  return std::nullopt;
}

void Prompt::Say(Text text) { out_ << Tr(text) << "\n" << std::flush; }

// Reads byte by byte so the cap applies before a byte is stored; with max_line_ 64, the 65th byte
// fails. A last line without a line feed is still returned, and only an empty remainder at end of
// input gives nullopt.
Result<std::optional<std::string>> Prompt::ReadLine() {
  std::string line;
  for (;;) {
    int c = in_.get();
    if (c == std::char_traits<char>::eof()) {
      if (in_.bad()) return Err("read answer: input/output error");
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (c == '\n') return std::optional<std::string>(std::move(line));
    if (line.size() >= max_line_) {
      return Err("answer exceeds " + std::to_string(max_line_) + " bytes");
    }
    line.push_back(static_cast<char>(c));
  }
}

Result<std::string> Prompt::Question(
    const std::string& key, Text question, std::string_view suffix, std::string def,
    const std::function<std::optional<std::string>(std::string_view)>& accept) {
  // A cancelled or ended prompt stays so: every later question fails at once.
  if (error_) return std::unexpected<Error>(*error_);
  if (navigation_) {
    auto it = values_.find(key);
    if (it != values_.end()) {
      // While replaying, each stored answer before the resume key is returned silently and
      // re-added to the history. Reaching the resume key ends the replay and offers its stored
      // answer as the default.
      if (replaying_ && key != resume_) {
        history_.push_back(key);
        return it->second;
      }
      def = it->second;
      replaying_ = false;
    }
  }
  for (;;) {
    out_ << Tr(question) << suffix << " [" << def << "]: " << std::flush;
    auto line = ReadLine();
    if (!line) return Fail(line.error());
    if (!*line) {
      out_ << "\n";
      return Fail(Error(committed_ ? "configuration saved; remaining setup skipped"
                                   : "input ended; configuration not saved"));
    }
    std::string_view value = Trim(**line);
    if (value == ":quit") {
      return Fail(Error(committed_ ? "configuration saved; remaining setup cancelled"
                                   : "cancelled; configuration not saved"));
    }
    if (value == ":back" && navigation_) {
      if (history_.empty()) {
        Say(kFirstStep);
        continue;
      }
      // The collection starts again and replays every answer up to the
      // previous question, which is asked again with its answer as default.
      resume_ = history_.back();
      history_.clear();
      replaying_ = true;
      return Err(std::string(kBackError));
    }
    // An empty line takes the default, which must pass the same test (a
    // required answer has an empty default).
    std::string_view candidate = value.empty() ? std::string_view(def) : value;
    std::optional<std::string> accepted;
    if (!HasControl(candidate) && ValidUTF8(candidate)) accepted = accept(candidate);
    if (!accepted) {
      Say(kInvalid);
      continue;
    }
    if (navigation_) {
      values_[key] = *accepted;
      history_.push_back(key);
    }
    return *accepted;
  }
}

Result<std::string> Prompt::Ask(Text question, std::string def, const Valid& valid) {
  return Question(std::string(question.en), question, "", std::move(def),
                  [&](std::string_view v) -> std::optional<std::string> {
                    if (valid && !valid(v)) return std::nullopt;
                    return std::string(v);
                  });
}

Result<std::string> Prompt::Choice(Text question, const std::vector<std::string>& choices,
                                   std::string def) {
  std::string suffix = " (" + Join(choices, "/") + ")";
  return Question(std::string(question.en) + suffix, question, suffix, std::move(def),
                  [&](std::string_view v) { return MapChoice(v, choices); });
}

}  // namespace vtl::ops
