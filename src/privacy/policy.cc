/*
 * Decides, for each field of an event, whether it is kept, replaced by kRedacted or dropped, using
 * a case-insensitive substring search for a fixed list of words. Fold maps text to one ASCII
 * letter case. A non-ASCII character is kept only when its Unicode mapping lands in ASCII.
 * HasForbiddenWord scans lower-cased text, and LooksLikeCredential adds an upper-cased search for
 * "IDENTIFIED BY". ContainsCredentials also tries one hex decoding of the text. Policy::Apply
 * combines field names, source names, the schema's sensitivity flags and the per-service
 * raw_fields allowances.
 */
#include "privacy/policy.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/hash.h"
#include "base/strings.h"

namespace vtl::privacy {

namespace {

// Matching runs on lower-cased text, so every word must be lower-case. The trailing space in
// "bearer " and "basic " keeps a bare "Bearer" or "basically" from matching.
constexpr std::array<std::string_view, 13> kForbiddenWords = {
    "password",       "passwd",  "authorization", "cookie",  "secret", "token",       "credential",
    "authentication", "bearer ", "basic ",        "api_key", "apikey", "private_key",
};

// As a non-ASCII byte, kOther never equals a byte of any forbidden word or of "IDENTIFIED BY", so
// it breaks any match that would span it.
constexpr char kOther = '\x80';  // stands for any non-ASCII character

// Case-maps text for matching ASCII words: ASCII letters are mapped, a
// non-ASCII character becomes the ASCII letter its Unicode simple mapping
// gives (KELVIN SIGN -> 'k', DOTLESS I -> 'I', ...) or else one kOther byte,
// and an invalid byte becomes kOther. Matches of ASCII words are therefore
// exactly those in the fully case-mapped text.
template <bool kLower>
void Fold(std::string_view s, std::string& out) {
  // out is reused scratch, so it is emptied first; the result can be shorter than s because a
  // multi-byte character yields one byte.
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kLower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      if (!kLower && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len;
    // The index advances by the length DecodeRune reports whether or not a rune was decoded; a
    // negative r means the bytes were not a valid rune.
    int r = DecodeRune(s, i, &len);
    i += len;
    if (r >= 0) {
      int m = kLower ? utf8proc_tolower(r) : utf8proc_toupper(r);
      // Only a mapping that lands in ASCII is kept. A valid rune whose mapping stays non-ASCII
      // becomes kOther, the same as an invalid byte.
      if (m < 0x80) {
        out.push_back(static_cast<char>(m));
        continue;
      }
    }
    out.push_back(kOther);
  }
}

bool HasForbiddenWord(std::string_view lowered) {
  // One pass: at each position, only the words starting with that letter.
  const size_t n = lowered.size();
  // The scan is at worst n times 13 comparisons; the first-letter test skips most words cheaply.
  for (size_t i = 0; i < n; ++i) {
    const char c = lowered[i];
    for (std::string_view word : kForbiddenWords) {
      if (word[0] == c && lowered.substr(i).starts_with(word)) return true;
    }
  }
  return false;
}

// The words are searched in lower case and the phrase in upper case. A character that maps to
// ASCII in only one direction is therefore caught where its mapping exists, as the dotless-i test
// case shows.
bool LooksLikeCredential(std::string_view text, std::string& scratch) {
  Fold<true>(text, scratch);
  if (HasForbiddenWord(scratch)) return true;
  Fold<false>(text, scratch);
  return scratch.find("IDENTIFIED BY") != std::string::npos;
}

}  // namespace

// Only the word list applies to names; "IDENTIFIED BY" is never checked here.
bool IsForbiddenName(std::string_view name) {
  std::string lowered;
  Fold<true>(name, lowered);
  return HasForbiddenWord(lowered);
}

bool ContainsCredentials(std::string_view text) {
  std::string scratch;
  if (LooksLikeCredential(text, scratch)) return true;
  // Hex decoding is tried only for non-empty, even-length text of at most 65536 characters, which
  // gives at most 32768 decoded bytes. The decoded bytes go to LooksLikeCredential and not back
  // into this function, so only one level of hex is undone.
  if (text.empty() || text.size() > 65536 || text.size() % 2 != 0) return false;
  auto decoded = HexDecode(text);
  return decoded && LooksLikeCredential(*decoded, scratch);
}

// A field that is listed for the service is still refused if its own name holds a forbidden word.
bool Policy::AllowedRaw(std::string_view service, std::string_view field) const {
  auto it = raw_fields.find(service);
  if (it == raw_fields.end()) return false;
  return std::find(it->second.begin(), it->second.end(), field) != it->second.end() &&
         !IsForbiddenName(field);
}

model::Event Policy::Apply(const model::Schema& schema, std::string_view on_type,
                           model::Event ev) const {
  // A static empty vector lets fields without a sources entry bind the same reference as fields
  // that have one.
  static const std::vector<std::string> kNoSources;
  for (auto it = ev.fields.begin(); it != ev.fields.end();) {
    auto src_it = ev.sources.find(it->first);
    const std::vector<std::string>& sources =
        src_it == ev.sources.end() ? kNoSources : src_it->second;
    // Dropping is decided before the value type is looked at, so a forbidden name or source
    // removes numbers and booleans too.
    bool drop = IsForbiddenName(it->first) ||
                std::any_of(sources.begin(), sources.end(),
                            [](const std::string& s) { return IsForbiddenName(s); });
    if (drop) {
      it = ev.fields.erase(it);
      continue;
    }
    model::Value& v = it->second;
    // Only string values are redacted; numbers, booleans and nulls stay as they are even when they
    // come from a sensitive source.
    if (v.is_string()) {
      bool priv = std::any_of(sources.begin(), sources.end(), [&](const std::string& s) {
        const model::Field* decl = model::LookupField(schema, on_type, s);
        // A source is private when on_type does not declare it or declares it sensitive, unless
        // AllowedRaw permits it for the event's service. One private source is enough to redact
        // the value.
        return (decl == nullptr || decl->sensitive) && !AllowedRaw(ev.service, s);
      });
      // The credential check runs even when every source is allowed raw or there are no sources at
      // all.
      if (priv || ContainsCredentials(v.as_string())) v = std::string(kRedacted);
    }
    ++it;
  }
  // The returned event carries no sources, whatever the outcome for each field.
  ev.sources.clear();
  return ev;
}

}  // namespace vtl::privacy
