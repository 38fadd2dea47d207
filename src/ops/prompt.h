// The bilingual question prompt of the interactive commands: one line per
// answer, defaults in brackets, ":quit" to cancel and ":back" to return to
// the previous question (the collection restarts and replays the answers
// given so far up to that question), yes/no in English and Chinese.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtl::ops {

// "zh" when the first non-empty of LC_ALL, LC_MESSAGES and LANG begins with
// "zh", otherwise "en".
std::string DefaultLanguage();

// A text in both languages; the English one is the key of the translation.
struct Text {
  std::string_view en;
  std::string_view zh;
};

// The error a ":back" answer ends the collection with; the wizard catches
// it and collects again from the first question.
inline constexpr std::string_view kBackError = "back";
bool IsBack(const Error& e);

inline constexpr size_t kMaxAnswerBytes = 65536;

class Prompt {
 public:
  using Valid = std::function<bool(std::string_view)>;

  Prompt(std::istream& in, std::ostream& out, bool chinese, size_t max_line = kMaxAnswerBytes)
      : in_(in), out_(out), chinese_(chinese), max_line_(max_line) {}

  // Asks one free-text question. An empty line takes def; valid (when set)
  // decides whether an answer is accepted.
  Result<std::string> Ask(Text question, std::string def, const Valid& valid = nullptr);
  // Asks for one of choices ("Text (a/b/c)"); a typed value maps to a choice
  // exactly, by a case-insensitive match that is unique, or as y/n/是/否 when
  // the choices hold "yes" and "no".
  Result<std::string> Choice(Text question, const std::vector<std::string>& choices,
                             std::string def);

  // Prints a line in the chosen language.
  void Say(Text text);
  std::string_view Tr(Text text) const { return chinese_ ? text.zh : text.en; }

  // ":back" and earlier answers as defaults: on while collecting answers,
  // off from the review on.
  void set_navigation(bool on) { navigation_ = on; }
  // Once the configuration is saved, prompt errors say so.
  void set_committed(bool on) { committed_ = on; }
  bool chinese() const { return chinese_; }
  // The first error (":quit", end of input, a read error), returned at once
  // by every later question.
  const std::optional<Error>& error() const { return error_; }

 private:
  Result<std::string> Question(
      const std::string& key, Text question, std::string_view suffix, std::string def,
      const std::function<std::optional<std::string>(std::string_view)>& accept);
  // One line without its line feed; nullopt at the end of input.
  Result<std::optional<std::string>> ReadLine();
  std::unexpected<Error> Fail(Error e) {
    error_ = e;
    return std::unexpected<Error>(std::move(e));
  }

  std::istream& in_;
  std::ostream& out_;
  bool chinese_;
  size_t max_line_;
  std::optional<Error> error_;
  bool navigation_ = true;
  bool committed_ = false;
  std::map<std::string, std::string> values_;  // question key -> last valid answer
  std::vector<std::string> history_;           // keys answered so far, in order
  std::string resume_;
  bool replaying_ = false;
};

// Maps a typed value to one of choices; nullopt when it maps to none.
std::optional<std::string> MapChoice(std::string_view value,
                                     const std::vector<std::string>& choices);

}  // namespace vtl::ops
