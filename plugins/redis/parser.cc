// vantorel.redis: Redis over TCP, RESP2 and RESP3.
//
// Both directions are read by one streaming RESP reader that never holds a
// whole value: bulk strings are copied only up to the 64 KiB text limit and
// the rest skipped, aggregates are a stack of counters (at most 64 deep), so
// an endless array or a huge declared length costs no memory. Client bytes
// that do not start with '*' are inline commands (one line, split on blanks
// with redis-cli's quoting).
//
// Requests wait in order and each reply completes the oldest (pipelining);
// requests the client told the server not to answer (CLIENT REPLY OFF and
// SKIP) are reported at once without reply fields.
// Out-of-band server data is told apart first: RESP3 pushes, and in RESP2
// arrays that begin with "message", "pmessage" or "smessage" while the
// connection holds subscriptions, become db.message records; subscribe and
// unsubscribe confirmations complete their (P|S)(UN)SUBSCRIBE request once
// every channel is confirmed; after MONITOR's +OK the server's event lines
// are db.message records. RESP3 attributes are read and left out of the
// reply. After SYNC or PSYNC the server streams the replication protocol
// (an RDB dump without its closing CR LF, then commands), which is not
// decoded: the connection gets an analysis.anomaly and is ignored from then.
//
// Passwords never leave the parser: the arguments of AUTH and the
// credentials of HELLO ... AUTH and MIGRATE ... AUTH/AUTH2 are written as "?".
//
// Bounded: 1,024 waiting requests per connection (the oldest is emitted
// incomplete past it, with an anomaly), 4 MiB of waiting statements over all
// connections (past it a request is reported incomplete at once), 4 MiB of
// values being read (past it values are cut to 256 bytes), 2,048
// connections, text values 64 KiB, and the host's per-call record limits.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/guest_text.h"
#include "../common/json_quote.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxText = 64 * 1024;  // a text value in a record
constexpr size_t kMaxPending = 1024;    // waiting requests per connection
constexpr size_t kMaxConnections = 2048;
constexpr size_t kMaxDepth = 64;                       // nested aggregates
constexpr uint64_t kMaxBulk = uint64_t{1} << 32;       // a declared string length
constexpr int64_t kMaxCount = (int64_t{1} << 31) - 1;  // a declared element count
constexpr size_t kHeldBudget = 4u << 20;
constexpr size_t kHeads = 4;  // first top-level elements kept as text

size_t held_bytes = 0;

// Values being read (lines, strings, summaries) over all connections. Past
// the budget, connections read their values with a small text limit, so
// thousands of connections each in the middle of a large value still fit in
// the package's 16 MiB; what is cut is flagged truncated as usual.
constexpr size_t kBufferBudget = 4u << 20;
constexpr size_t kLeanText = 256;
size_t buffered = 0;
size_t text_cap = kMaxText;  // the text limit of the current call

// Cuts s to at most limit bytes on a UTF-8 boundary; true when it cut.
using guest_text::Cut;
using json_quote::QuotedSize;
using json_quote::WriteQuoted;

// Cut for a view: at most limit bytes, on a UTF-8 boundary.
std::string_view CutView(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A decimal integer, optionally negative; false on anything else.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  bool neg = s[0] == '-';
  size_t i = neg ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// --- One decoded message (a request or a reply) ---

// What the records need of one RESP value: the request's arguments and
// statement, or the reply's summary text, kind and cache counts.
struct Message {
  bool request = false;
  char top = 0;  // type of the top-level value
  size_t depth = 0;
  std::vector<std::string> heads;  // the first kHeads top-level elements (or the scalar)
  uint64_t elements = 0;           // top-level elements
  uint64_t nulls = 0;              // null top-level elements
  uint64_t value_bytes = 0;        // bytes of all strings in the value
  std::string text;                // statement or response summary
  bool truncated = false;
  bool full = false;  // text reached its limit
  std::string command;
  uint64_t args = 0;  // request arguments seen
  int redact_left = 0;
  bool redact_rest = false;
  bool error = false;
  // Per open aggregate: is it a map, how many elements were written.
  struct Level {
    bool map;
    uint64_t written;
  };
  std::vector<Level> levels;
  int64_t start_ns = 0;
  uint64_t bytes = 0;

  // Starts the next message; the two small vectors keep their storage.
  void Reset(bool req) {
    std::vector<std::string> h = std::move(heads);
    std::vector<Level> l = std::move(levels);
    h.clear();
    l.clear();
    *this = Message();
    heads = std::move(h);
    levels = std::move(l);
    request = req;
  }

  // Appends to the text up to its limit; what does not fit is cut (on a
  // UTF-8 boundary) and nothing more is appended.
  void Put(std::string_view s) {
    if (full) return;
    if (text.size() + s.size() > text_cap) {
      if (text.size() < text_cap) text.append(s.substr(0, text_cap - text.size() + 1));
      Cut(text, text_cap);
      full = truncated = true;
      return;
    }
    text.append(s);
  }
  // Put of s as a JSON string.
  void PutQuoted(std::string_view s) {
    if (full) return;
    size_t size = QuotedSize(s);
    if (text.size() + size <= text_cap) {
      size_t at = text.size();
      text.resize(at + size);
      WriteQuoted(text.data() + at, s);
      return;
    }
    std::string q(size, '\0');
    WriteQuoted(q.data(), s);
    Put(q);
  }

  size_t Held() const {
    size_t n = text.capacity();
    for (const std::string& h : heads) n += h.capacity();
    return n;
  }

  // The separator before a value inside an aggregate, and for a map key, the
  // key rendered as a JSON string.
  bool Key() { return !levels.empty() && levels.back().map && levels.back().written % 2 == 0; }
  void Separator() {
    if (levels.empty()) return;
    Level& l = levels.back();
    if (l.written > 0) Put(l.map && l.written % 2 == 1 ? ":" : ",");
    ++l.written;
  }

  void Begin(char type) {
    if (depth == 0) {
      top = type;
    } else if (depth == 1) {
      ++elements;
    }
    ++depth;
    if (request) return;
    Separator();
    Put(type == '%' ? "{" : "[");
    levels.push_back({type == '%', 0});
  }

  void End() {
    if (depth > 0) --depth;
    if (request || levels.empty()) return;
    bool map = levels.back().map;
    levels.pop_back();
    Put(map ? "}" : "]");
  }

  void Scalar(char type, std::string_view raw, bool cut, uint64_t len) {
    std::string_view s = raw;
    if (type == '=' && s.size() >= 4 && s[3] == ':') s.remove_prefix(4);  // verbatim "txt:"
    if (type == '$' || type == '=' || type == '!') value_bytes += len;
    if (cut) truncated = true;
    if (depth == 0) top = type;
    if (depth <= 1) {
      if (depth == 1) ++elements;
      if (type == '_') ++nulls;
      // Heads are read for a reply's error code and its out-of-band kind
      // (never a plain top-level value), and for the requests below.
      bool wanted = request ? heads.empty() || command == "SELECT" || command == "HELLO" ||
                                  command == "CLIENT"
                            : depth > 0 || type == '-' || type == '!';
      if (heads.size() < kHeads && wanted) {
        heads.emplace_back(type == '_' ? std::string_view() : s);
      }
    }
    if (type == '-' || type == '!') error = error || depth == 0;
    if (request) {
      Argument(s);
      return;
    }
    if (depth == 0) {
      switch (type) {
        case '_':
          Put("(nil)");
          return;
        case '#':
          Put(s == "t" ? "true" : "false");
          return;
        default:
          Put(s);
          return;
      }
    }
    bool key = Key();
    Separator();
    if (key) {
      PutQuoted(type == '_' ? std::string_view("null") : s);
      return;
    }
    switch (type) {
      case '_':
        Put("null");
        return;
      case '#':
        Put(s == "t" ? "true" : "false");
        return;
      case ':':
        Put(s);
        return;
      case ',': {
        bool number = !s.empty();
        for (char c : s) {
          if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' ||
                c == '+')) {
            number = false;
          }
        }
        if (number) {
          Put(s);
          return;
        }
        break;
      }
      default:
        break;
    }
    PutQuoted(s);
  }

  // One argument of a request: the statement is the arguments joined by
  // spaces, with credentials replaced.
  void Argument(std::string_view s) {
    if (args++ > 0) Put(" ");
    if (args == 1) {
      command = Upper(s.substr(0, 64));
      Put(s);
      redact_rest = command == "AUTH";
      return;
    }
    if (redact_rest || redact_left > 0) {
      if (redact_left > 0) --redact_left;
      Put("?");
      return;
    }
    Put(s);
    if (command == "HELLO" && EqualFold(s, "AUTH")) redact_left = 2;
    if (command == "MIGRATE" && EqualFold(s, "AUTH")) redact_left = 1;
    if (command == "MIGRATE" && EqualFold(s, "AUTH2")) redact_left = 2;
  }
};

// --- The streaming RESP reader ---

class Reader {
 public:
  explicit Reader(bool requests) : requests_(requests) {}

  // Feeds the next bytes of the direction. Completed messages are handed to
  // done(Message&) with msg_ filled in. False (with reason()) when the bytes
  // are not RESP; the direction cannot be followed after that.
  template <typename Done>
  bool Feed(const uint8_t* p, size_t n, int64_t ts, Done&& done) {
    size_t i = 0;
    while (i < n) {
      if (phase_ == kStart) {
        if (!in_message_) {
          in_message_ = true;
          msg_.Reset(requests_);
          msg_.start_ns = ts;
          msg_.bytes = 0;
        }
        inline_ = requests_ && stack_.empty() && !streamed_ && p[i] != '*';
        if (!inline_) {
          type_ = static_cast<char>(p[i]);
          ++i;
          ++msg_.bytes;
        }
        line_.clear();
        line_cut_ = false;
        phase_ = kLine;
        continue;
      }
      if (phase_ == kLine) {
        const uint8_t* nl = vtl_sdk::FindByte(p + i, n - i, '\n');
        size_t len = nl ? static_cast<size_t>(nl - (p + i)) : n - i;
        if (nl && line_.empty()) {
          // The whole line is in the input: read in place, as below.
          std::string_view line(reinterpret_cast<const char*>(p + i), len);
          if (line.size() > text_cap + 1) {
            line = line.substr(0, text_cap + 1);
            line_cut_ = true;
          }
          i += len + 1;
          msg_.bytes += len + 1;
          if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
          } else if (line.size() > text_cap) {
            line_cut_ = true;
          }
          if (line_cut_) line = CutView(line, text_cap);
          phase_ = kStart;
          if (!Line(line, done)) return false;
          continue;
        }
        // One byte over the limit is kept for the '\r' that may end the line.
        size_t room = text_cap + 1 - std::min(line_.size(), text_cap + 1);
        size_t keep = std::min(len, room);
        if (keep < len) line_cut_ = true;
        line_.append(reinterpret_cast<const char*>(p + i), keep);
        size_t take = nl ? len + 1 : len;
        i += take;
        msg_.bytes += take;
        if (!nl) continue;
        if (!line_.empty() && line_.back() == '\r') {
          line_.pop_back();
        } else if (line_.size() > text_cap) {
          line_cut_ = true;
        }
        if (line_cut_) Cut(line_, text_cap);
        phase_ = kStart;
        if (!Line(line_, done)) return false;
        continue;
      }
      if (phase_ == kBody) {
        if (!streamed_ && text_.empty() && body_left_ == text_len_ && n - i >= body_left_ + 2 &&
            p[i + body_left_] == '\r' && p[i + body_left_ + 1] == '\n') {
          // The whole string and its CR LF are in the input: read in place.
          auto len = static_cast<size_t>(body_left_);
          std::string_view body(reinterpret_cast<const char*>(p + i), std::min(len, text_cap));
          i += len + 2;
          msg_.bytes += len + 2;
          body_left_ = 0;
          if (!attr_) msg_.Scalar(body_type_, body, text_len_ > body.size(), text_len_);
          ValueDone(done);
          continue;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(body_left_, n - i));
        if (text_.size() < text_cap) {
          size_t keep = std::min(take, text_cap - text_.size());
          text_.append(reinterpret_cast<const char*>(p + i), keep);
        }
        i += take;
        msg_.bytes += take;
        body_left_ -= take;
        if (body_left_ == 0) phase_ = kBodyEnd;
        continue;
      }
      // kBodyEnd: the CR LF after a string's bytes.
      if (p[i] != (crlf_ == 0 ? '\r' : '\n')) {
        reason_ = "redis_malformed_message";
        return false;
      }
      ++i;
      ++msg_.bytes;
      if (++crlf_ < 2) continue;
      if (streamed_) {
        phase_ = kStart;  // the next chunk header
        continue;
      }
      bool cut = text_len_ > text_.size();
      if (cut) Cut(text_, text_cap);
      if (!attr_) msg_.Scalar(body_type_, text_, cut, text_len_);
      ValueDone(done);
    }
    // Buffers of a large value are given back once it is read.
    if (line_.capacity() > 4096 && phase_ != kLine) std::string().swap(line_);
    if (text_.capacity() > 4096 && phase_ == kStart && !streamed_) std::string().swap(text_);
    return true;
  }

  size_t Held() const { return line_.capacity() + text_.capacity() + msg_.Held(); }

  // A message that was started and not finished.
  bool Partial() const { return in_message_; }
  const char* reason() const { return reason_; }

 private:
  enum Phase { kStart, kLine, kBody, kBodyEnd };
  struct Frame {
    char type;
    int64_t left;
    bool streamed;
  };

  template <typename Done>
  bool Line(std::string_view line, Done& done) {
    if (inline_) return Inline(line, done);
    char t = type_;
    if (streamed_ && t != ';') return Bad();
    switch (t) {
      case '+':
      case '-':
      case ':':
      case ',':
      case '(':
      case '#':
        if (!attr_) msg_.Scalar(t, line, line_cut_, line.size());
        ValueDone(done);
        return true;
      case '_':
        if (!attr_) msg_.Scalar('_', {}, false, 0);
        ValueDone(done);
        return true;
      case '$':
      case '!':
      case '=': {
        if (t == '$' && line == "?") {
          streamed_ = true;
          body_type_ = '$';
          text_.clear();
          text_len_ = 0;
          phase_ = kStart;
          return true;
        }
        int64_t len = 0;
        if (!ParseInt(line, &len) || len < -1 ||
            (len > 0 && static_cast<uint64_t>(len) > kMaxBulk)) {
          return Bad();
        }
        if (len == -1) {
          if (!attr_) msg_.Scalar('_', {}, false, 0);
          ValueDone(done);
          return true;
        }
        body_type_ = t;
        text_.clear();
        text_len_ = static_cast<uint64_t>(len);
        return Body(static_cast<uint64_t>(len));
      }
      case ';': {
        int64_t len = 0;
        if (!streamed_ || !ParseInt(line, &len) || len < 0 ||
            static_cast<uint64_t>(len) > kMaxBulk) {
          return Bad();
        }
        if (len == 0) {
          streamed_ = false;
          bool cut = text_len_ > text_.size();
          if (cut) Cut(text_, text_cap);
          if (!attr_) msg_.Scalar('$', text_, cut, text_len_);
          ValueDone(done);
          return true;
        }
        text_len_ += static_cast<uint64_t>(len);
        return Body(static_cast<uint64_t>(len));
      }
      case '*':
      case '%':
      case '~':
      case '>':
      case '|': {
        if (stack_.size() >= kMaxDepth) {
          reason_ = "redis_nesting_limit";
          return false;
        }
        bool pairs = t == '%' || t == '|';
        if (line == "?") {
          Open(t, 0, true);
          return true;
        }
        int64_t count = 0;
        if (!ParseInt(line, &count) || count < -1 || count > kMaxCount) return Bad();
        if (count == -1) {
          if (!attr_) msg_.Scalar('_', {}, false, 0);
          ValueDone(done);
          return true;
        }
        if (count == 0) {
          if (t == '|') return true;  // an empty attribute: nothing to skip
          if (!attr_) {
            msg_.Begin(t);
            msg_.End();
          }
          ValueDone(done);
          return true;
        }
        Open(t, pairs ? count * 2 : count, false);
        return true;
      }
      case '.': {
        if (stack_.empty() || !stack_.back().streamed || !line.empty()) return Bad();
        Frame f = stack_.back();
        stack_.pop_back();
        phase_ = kStart;
        if (f.type == '|') {
          --attr_;
          return true;
        }
        if (!attr_) msg_.End();
        ValueDone(done);
        return true;
      }
      default:
        return Bad();
    }
  }

  bool Bad() {
    reason_ = "redis_malformed_message";
    return false;
  }

  bool Body(uint64_t len) {
    body_left_ = len;
    crlf_ = 0;
    phase_ = len ? kBody : kBodyEnd;
    return true;
  }

  void Open(char t, int64_t left, bool streamed) {
    if (t == '|') {
      ++attr_;
    } else if (!attr_) {
      msg_.Begin(t);
    }
    stack_.push_back({t, left, streamed});
    phase_ = kStart;
  }

  // A value just completed at the innermost open level.
  template <typename Done>
  void ValueDone(Done& done) {
    phase_ = kStart;
    for (;;) {
      if (stack_.empty()) {
        in_message_ = false;
        done(msg_);
        msg_.Reset(requests_);
        return;
      }
      Frame& f = stack_.back();
      if (f.streamed || --f.left > 0) return;
      bool attr = f.type == '|';
      stack_.pop_back();
      if (attr) {
        // An attribute describes the value after it and is not an element.
        --attr_;
        return;
      }
      if (!attr_) msg_.End();
    }
  }

  // An inline command: words separated by blanks, "double" quotes with
  // backslash escapes and 'single' quotes as redis-cli writes them.
  template <typename Done>
  bool Inline(std::string_view line, Done& done) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      std::string arg;
      char quote = 0;
      if (line[i] == '"' || line[i] == '\'') quote = line[i++];
      while (i < line.size()) {
        char c = line[i];
        if (quote) {
          if (c == quote) {
            ++i;
            quote = 0;
            break;
          }
          if (c == '\\' && quote == '"' && i + 1 < line.size()) {
            char e = line[++i];
            arg.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
            ++i;
            continue;
          }
          arg.push_back(c);
          ++i;
          continue;
        }
        if (c == ' ' || c == '\t') break;
        arg.push_back(c);
        ++i;
      }
      args.push_back(std::move(arg));
      if (args.size() > 4096) break;  // an inline line is at most 64 KiB anyway
    }
    phase_ = kStart;
    in_message_ = false;
    if (args.empty()) return true;  // a blank line is not a command
    // Command names are printable ASCII: anything else is not Redis (TLS or
    // another protocol on the port) and nothing after it can be trusted.
    for (char ch : args[0]) {
      if (ch < 0x21 || ch > 0x7e) return Bad();
    }
    msg_.Begin('*');
    for (const std::string& a : args) msg_.Scalar('$', a, false, a.size());
    msg_.End();
    if (line_cut_) msg_.truncated = true;
    done(msg_);
    msg_.Reset(requests_);
    return true;
  }

  const bool requests_;
  Phase phase_ = kStart;
  bool in_message_ = false;
  bool inline_ = false;
  char type_ = 0;
  char body_type_ = 0;
  std::string line_;
  bool line_cut_ = false;
  std::string text_;
  uint64_t text_len_ = 0;
  uint64_t body_left_ = 0;
  int crlf_ = 0;
  bool streamed_ = false;  // inside a RESP3 streamed string
  int attr_ = 0;           // open attributes
  std::vector<Frame> stack_;
  Message msg_;
  const char* reason_ = "";
};

// --- Connections ---

struct Request {
  std::string command;
  std::string statement;
  bool truncated = false;
  std::string arg1;  // the first argument (SELECT's index, HELLO's version)
  uint64_t args = 0;
  int64_t start_ns = 0;
  uint64_t bytes = 0;
  // Subscriptions: the confirmation kind that answers it, how many are
  // expected (-1: one per current subscription of the kind), how many came.
  std::string confirm;
  int64_t expect = 0;
  int64_t got = 0;
  std::string response;
  uint64_t received = 0;
  int64_t end_ns = 0;
};

size_t Cost(const Request& r) {
  return sizeof(Request) + r.statement.size() + r.arg1.size() + r.response.size();
}

struct Connection {
  Reader client{true};
  Reader server{false};
  bool client_dead = false;
  bool server_dead = false;
  std::deque<Request> waiting;
  std::string db = "0";
  bool resp3 = false;
  bool monitoring = false;
  bool reply_off = false;  // CLIENT REPLY OFF
  bool skip_next = false;  // CLIENT REPLY SKIP: the next request is not answered
  // Subscriptions by kind, from the counts in the confirmations.
  int64_t channels = 0, patterns = 0, shards = 0;
  bool unexpected_reported = false;
  bool limit_reported = false;
  bool memory_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Request& r : waiting) held_bytes -= Cost(r);
    buffered -= held;
  }
  size_t held = 0;  // this connection's part of buffered
  void Account() {
    size_t now = client.Held() + server.Held();
    buffered = buffered - held + now;
    held = now;
  }
  Request Take() {
    Request r = std::move(waiting.front());
    waiting.pop_front();
    held_bytes -= Cost(r);
    return r;
  }
  int64_t* Counter(std::string_view kind) {
    if (kind == "subscribe" || kind == "unsubscribe") return &channels;
    if (kind == "psubscribe" || kind == "punsubscribe") return &patterns;
    return &shards;
  }
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// --- Records ---

// Records past the host's per-call limits are dropped with one anomaly
// rather than failing the call (a burst of small pipelined replies can hold
// thousands of exchanges).
constexpr size_t kCallRecords = 500;
constexpr size_t kCallBytes = (4u << 20) - 4096;
size_t call_records = 0;
size_t call_bytes = 0;
bool call_limit_reported = false;
bool emit_failed = false;
uint64_t cur_handle = 0;

void Send(vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "redis_call_record_limit").Incomplete();
    if (a.Emit(cur_handle) != vtl_sdk::kOk) emit_failed = true;
    return;
  }
  ++call_records;
  call_bytes += size;
  if (r.Emit(cur_handle) != vtl_sdk::kOk) emit_failed = true;
}

void Anomaly(const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  Send(r);
}

// Inlined, so that the SDK sees the literal name.
__attribute__((always_inline)) inline void Str(vtl_sdk::Record& r, const char* name,
                                               const std::string& s) {
  r.String(name, s.data(), s.size());
}

bool IsSingleRead(const std::string& c) {
  return c == "GET" || c == "GETEX" || c == "GETDEL" || c == "HGET" || c == "LINDEX" ||
         c == "GETRANGE";
}
bool IsMultiRead(const std::string& c) { return c == "MGET" || c == "HMGET"; }

void Common(vtl_sdk::Record& r, const Connection& c, const Request& q) {
  r.String("db.system", "redis");
  Str(r, "db.operation", q.command);
  Str(r, "db.statement", q.statement);
  Str(r, "db.name", c.db);
}

// A request whose reply never came (incomplete), or one the client told the
// server not to answer (CLIENT REPLY OFF/SKIP): no reply fields.
void EmitUnanswered(const Connection& c, const Request& q, bool incomplete = true) {
  vtl_sdk::Record r("db.transaction");
  Common(r, c, q);
  if (incomplete) {
    if (!q.response.empty()) Str(r, "db.response", q.response);
    int64_t end = q.end_ns > q.start_ns ? q.end_ns : q.start_ns;
    r.Fixed("duration_ms", end - q.start_ns, 6);
  }
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes));
  if (incomplete) r.Int("bytes_received", static_cast<int64_t>(q.received));
  r.Bool("error", false);
  r.Incomplete(incomplete).Truncated(q.truncated);
  Send(r);
}

std::string ErrorCode(const std::string& message) {
  size_t end = message.find(' ');
  std::string code = message.substr(0, end == std::string::npos ? message.size() : end);
  return code.empty() ? "ERR" : code;
}

void EmitTransaction(const Connection& c, const Request& q, const Message& m, int64_t end_ns,
                     const std::string* response = nullptr, uint64_t received = 0) {
  vtl_sdk::Record r("db.transaction");
  Common(r, c, q);
  const std::string& text = response ? *response : m.text;
  Str(r, "db.response", text);
  if (m.error) {
    Str(r, "db.error_code", ErrorCode(m.heads.empty() ? std::string() : m.heads[0]));
  } else if (IsSingleRead(q.command)) {
    r.Bool("cache.hit", m.top != '_');
    r.Int("cache.value_bytes", static_cast<int64_t>(m.value_bytes));
  } else if (IsMultiRead(q.command) && m.top != '_') {
    r.Int("cache.hits", static_cast<int64_t>(m.elements - m.nulls));
    r.Int("cache.misses", static_cast<int64_t>(m.nulls));
    r.Int("cache.value_bytes", static_cast<int64_t>(m.value_bytes));
  }
  int64_t end = end_ns > q.start_ns ? end_ns : q.start_ns;
  r.Fixed("duration_ms", end - q.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes));
  r.Int("bytes_received", static_cast<int64_t>(response ? received : m.bytes));
  r.Bool("error", m.error);
  r.Truncated(q.truncated || m.truncated);
  Send(r);
}

void EmitMessage(const char* op, const std::string* channel, const std::string& payload,
                 bool truncated, uint64_t bytes) {
  vtl_sdk::Record r("db.message");
  r.String("db.system", "redis");
  r.String("db.operation", op);
  if (channel) Str(r, "db.channel", *channel);
  Str(r, "db.response", payload);
  r.Int("bytes_received", static_cast<int64_t>(bytes));
  r.Truncated(truncated);
  Send(r);
}

void FlushWaiting(Connection& c) {
  while (!c.waiting.empty()) EmitUnanswered(c, c.Take());
}

// After SYNC/PSYNC: the rest of the connection is replication traffic.
void StartReplication(Connection& c) {
  Anomaly("redis_replication_stream_unsupported");
  FlushWaiting(c);
  c.client_dead = c.server_dead = true;
}

void OnRequest(Connection& c, Message& m) {
  if (m.command.empty()) return;  // "*0": nothing asked
  Request q;
  q.command = m.command;
  q.statement = std::move(m.text);
  q.truncated = m.truncated;
  if (m.heads.size() > 1 && (q.command == "SELECT" || q.command == "HELLO")) {
    q.arg1 = m.heads[1].substr(0, 64);
  }
  q.args = m.elements;
  q.start_ns = m.start_ns;
  q.bytes = m.bytes;
  const std::string& cmd = q.command;
  if (cmd == "SUBSCRIBE" || cmd == "PSUBSCRIBE" || cmd == "SSUBSCRIBE" || cmd == "UNSUBSCRIBE" ||
      cmd == "PUNSUBSCRIBE" || cmd == "SUNSUBSCRIBE") {
    std::string lower = cmd;
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    q.confirm = lower;
    q.expect = q.args > 1 ? static_cast<int64_t>(q.args - 1) : -1;
  }
  // CLIENT REPLY OFF and SKIP silence the server; requests it will not
  // answer are reported at once so that the replies still pair in order.
  bool silent = c.reply_off;
  if (cmd == "CLIENT" && m.heads.size() > 2 && EqualFold(m.heads[1], "REPLY")) {
    if (EqualFold(m.heads[2], "ON")) {
      c.reply_off = c.skip_next = false;
      silent = false;
    } else if (EqualFold(m.heads[2], "OFF")) {
      c.reply_off = silent = true;
    } else if (EqualFold(m.heads[2], "SKIP")) {
      silent = true;
      c.skip_next = !c.reply_off;
    }
  } else if (c.skip_next) {
    c.skip_next = false;
    silent = true;
  }
  if (silent) {
    EmitUnanswered(c, q, false);
    return;
  }
  if (c.waiting.size() >= kMaxPending) {
    if (!c.limit_reported) {
      c.limit_reported = true;
      Anomaly("redis_pending_limit");
    }
    EmitUnanswered(c, c.Take());
  }
  if (held_bytes + Cost(q) > kHeldBudget) {
    if (!c.memory_reported) {
      c.memory_reported = true;
      Anomaly("redis_memory_limit");
    }
    EmitUnanswered(c, q);
    return;
  }
  held_bytes += Cost(q);
  c.waiting.push_back(std::move(q));
}

bool IsMessageKind(const std::string& k) {
  return k == "message" || k == "pmessage" || k == "smessage";
}
bool IsConfirmKind(const std::string& k) {
  return k == "subscribe" || k == "psubscribe" || k == "ssubscribe" || k == "unsubscribe" ||
         k == "punsubscribe" || k == "sunsubscribe";
}

// A subscription confirmation: it answers the oldest request when that is
// a request of its kind; true when it did.
bool Confirm(Connection& c, const Message& m, int64_t ts) {
  const std::string& kind = m.heads[0];
  int64_t* counter = c.Counter(kind);
  int64_t before = *counter;
  int64_t count = 0;
  bool counted = m.heads.size() >= 3 && ParseInt(m.heads[2], &count) && count >= 0;
  if (c.waiting.empty() || c.waiting.front().confirm != kind) {
    if (counted) *counter = count;
    return false;
  }
  if (counted) *counter = count;
  Request& q = c.waiting.front();
  if (q.expect < 0) q.expect = before > 0 ? before : 1;
  held_bytes -= q.response.size();
  if (!q.response.empty()) q.response.push_back(',');
  q.response += m.text;
  if (Cut(q.response, kMaxText)) q.truncated = true;
  held_bytes += q.response.size();
  if (m.truncated) q.truncated = true;
  q.received += m.bytes;
  q.end_ns = ts;
  if (++q.got < q.expect) return true;
  Request done = c.Take();
  EmitTransaction(c, done, m, ts, &done.response, done.received);
  return true;
}

void OnReply(Connection& c, Message& m, int64_t ts) {
  bool push = m.top == '>';
  bool subscribed = c.channels + c.patterns + c.shards > 0;
  if (!m.heads.empty() && (push || (m.top == '*' && !c.resp3))) {
    const std::string& kind = m.heads[0];
    if (IsConfirmKind(kind)) {
      bool mine = !c.waiting.empty() && c.waiting.front().confirm == kind;
      if (mine || push || subscribed) {
        if (Confirm(c, m, ts)) return;
        EmitMessage(Upper(kind).c_str(), m.heads.size() > 1 ? &m.heads[1] : nullptr, m.text,
                    m.truncated, m.bytes);
        return;
      }
    } else if (IsMessageKind(kind) && (push || subscribed)) {
      bool pattern = kind == "pmessage";
      size_t channel = pattern ? 2 : 1, payload = pattern ? 3 : 2;
      static const std::string kEmpty;
      EmitMessage(Upper(kind).c_str(), m.heads.size() > channel ? &m.heads[channel] : nullptr,
                  m.heads.size() > payload ? m.heads[payload] : kEmpty, m.truncated, m.bytes);
      return;
    } else if (push) {
      EmitMessage(Upper(kind.substr(0, 64)).c_str(), nullptr, m.text, m.truncated, m.bytes);
      return;
    }
  }
  if (c.monitoring && m.top == '+' && !m.text.empty() && m.text[0] >= '0' && m.text[0] <= '9' &&
      m.text.find(" [") != std::string::npos) {
    EmitMessage("MONITOR", nullptr, m.text, m.truncated, m.bytes);
    return;
  }
  if (c.waiting.empty()) {
    if (!c.unexpected_reported) {
      c.unexpected_reported = true;
      Anomaly("redis_unexpected_reply");
    }
    return;
  }
  Request q = c.Take();
  // The record names the database the request ran in; a SELECT moves later ones.
  EmitTransaction(c, q, m, ts);
  if (!m.error) {
    if (q.command == "SELECT") c.db = q.arg1;
    if (q.command == "HELLO" && !q.arg1.empty()) c.resp3 = q.arg1 == "3";
    if (q.command == "MONITOR") c.monitoring = true;
    if (q.command == "RESET") {
      c.db = "0";
      c.resp3 = false;
      c.monitoring = false;
      c.channels = c.patterns = c.shards = 0;
    }
  }
  if (!m.error && (q.command == "PSYNC" || q.command == "SYNC")) StartReplication(c);
}

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  const uint8_t* p = in.data;
  size_t n = in.size;
  if (in.originator) {
    if (c->client_dead) return 0;
    bool ok = c->client.Feed(p, n, in.timestamp_ns, [&](Message& m) {
      if (!c->client_dead) OnRequest(*c, m);
    });
    if (!ok) {
      Anomaly(c->client.reason());
      FlushWaiting(*c);
      c->client_dead = c->server_dead = true;
    }
  } else {
    if (c->server_dead) return 0;
    // SYNC's reply is the RDB dump itself: no RESP value to wait for.
    if (!c->waiting.empty() && c->waiting.front().command == "SYNC" && n > 0 && p[0] != '-' &&
        !c->server.Partial()) {
      Request q = c->Take();
      q.response = "replication stream";
      q.end_ns = in.timestamp_ns;
      q.received = n;
      Message none;
      EmitTransaction(*c, q, none, in.timestamp_ns, &q.response, n);
      StartReplication(*c);
      return emit_failed ? 1 : 0;
    }
    bool ok = c->server.Feed(p, n, in.timestamp_ns, [&](Message& m) {
      if (!c->server_dead) OnReply(*c, m, in.timestamp_ns);
    });
    if (!ok && !c->server_dead) {
      Anomaly(c->server.reason());
      FlushWaiting(*c);
      c->client_dead = c->server_dead = true;
    }
  }
  return emit_failed ? 1 : 0;
}

// Close, gap or timeout: requests still waiting are reported incomplete.
int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  if (in.kind == vtl_sdk::kGap && !(c->client_dead && c->server_dead)) Anomaly("redis_gap");
  FlushWaiting(*c);
  Connections().erase(in.handle);
  return emit_failed ? 1 : 0;
}

int HandleCall(const vtl_sdk::Input& in);

int Handle(const vtl_sdk::Input& in) {
  text_cap = buffered > kBufferBudget ? kLeanText : kMaxText;
  int r = HandleCall(in);
  if (in.kind == vtl_sdk::kData) {
    if (Connection* c = Find(in.handle, false)) c->Account();
  }
  return r;
}

int HandleCall(const vtl_sdk::Input& in) {
  call_records = 0;
  call_bytes = 0;
  call_limit_reported = false;
  emit_failed = false;
  cur_handle = in.handle;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    default:
      return 1;  // Redis is TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
