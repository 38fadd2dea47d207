/*
 * Compiles capture filter text into a flat node list, evaluates that list against each packet, and
 * builds the classic BPF program for the live capture socket. Text is split into words and
 * parentheses. FilterParser turns the tokens into nodes by recursive descent, appending each node
 * after its children, so the last node is the root that Matches starts from. Eval walks the list
 * by index with short-circuit and/or. LoopbackInterfaces lists loopback indexes in the form that
 * LoopbackDedupProgram takes.
 */
#include "analyzer/filter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/strings.h"

namespace vtl::analyzer {
namespace {

// Checks the six ASCII whitespace characters only; every other byte, non-ASCII ones included,
// belongs to a word.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Parentheses are always tokens of their own, so "not(tcp)" gives "not", "(", "tcp", ")". Every
// other run of non-space bytes is one word. The views point into text, so text must outlive the
// tokens.
std::vector<std::string_view> Tokenize(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      tokens.push_back(text.substr(i, 1));
      ++i;
    } else {
      size_t j = i;
      while (j < text.size() && !IsSpace(text[j]) && text[j] != '(' && text[j] != ')') ++j;
      tokens.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  return tokens;
}

// inet_pton needs a NUL-terminated string, hence the copy. IPv4 is tried first, and the 16-byte
// buffer holds either result.
std::optional<IpAddress> ParseAddress(std::string_view s) {
  std::string z(s);
  uint8_t buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) return IpAddress::From(Bytes(buf, 4));
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return IpAddress::From(Bytes(buf, 16));
  return std::nullopt;
}

// A limit of five digits keeps v from overflowing before the range check. "65535" passes, "65536"
// fails, "00080" gives 80, and signs or spaces fail.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// When either side has a V4() form, both must have one and the two forms must be equal; full
// addresses are compared only when neither side has one.
bool SameHost(const IpAddress& a, const IpAddress& b) {
  auto a4 = a.V4();
  auto b4 = b.V4();
  if (a4 || b4) return a4 && b4 && *a4 == *b4;
  return a == b;
}

}  // namespace

// Recursive descent over the token list; every primary counts one level of
// nesting so that hostile text cannot recurse without bound.
class FilterParser {
 public:
  explicit FilterParser(std::vector<std::string_view> tokens) : tokens_(std::move(tokens)) {}

  // The root index is not kept, because nodes are appended after their children and the root is
  // therefore always last, which Matches relies on. Leftover tokens mean the grammar stopped
  // early; for example, "tcp )" fails near ")".
  Result<CaptureFilter> Parse() {
    auto root = Expression(0);
    if (!root) return Err(root.error());
    if (pos_ < tokens_.size()) {
      return Err("unsupported capture filter near " + Quote(tokens_[pos_]));
    }
    // Moving filter_ out leaves the parser spent; ParseFilter uses it once as a temporary.
    return std::move(filter_);
  }

 private:
  using Op = CaptureFilter::Op;

  int Add(Op op, int left = -1, int right = -1) {
    CaptureFilter::Node n;
    n.op = op;
    n.left = left;
    n.right = right;
    return Add(n);
  }
  // Returns the new node's index. A parent is added only after the children whose indexes it
  // stores.
  int Add(const CaptureFilter::Node& n) {
    filter_.nodes_.push_back(n);
    return static_cast<int>(filter_.nodes_.size()) - 1;
  }
  bool Peek(std::string_view word) const { return pos_ < tokens_.size() && tokens_[pos_] == word; }

  // Builds left-leaning trees: "a or b or c" becomes Or(Or(a, b), c). "or" binds more loosely than
  // "and".
  Result<int> Expression(int depth) {
    auto left = Conjunction(depth);
    if (!left) return left;
    while (Peek("or")) {
      ++pos_;
      auto right = Conjunction(depth);
      if (!right) return right;
      left = Add(Op::kOr, *left, *right);
    }
    return left;
  }

  // Without "and", only "host" or "port" starts another operand. So "tcp port 80" reads as "tcp
  // and port 80", while "tcp udp" stops here and then fails in Parse.
  Result<int> Conjunction(int depth) {
    auto left = Primary(depth);
    if (!left) return left;
    for (;;) {
      if (Peek("and")) {
        ++pos_;
      } else if (!Peek("host") && !Peek("port")) {
        return left;
      }
      auto right = Primary(depth);
      if (!right) return right;
      left = Add(Op::kAnd, *left, *right);
    }
  }

  // Only "(" and "not" raise the depth. A primary reached at depth 16 fails, so a term can sit
  // inside at most fifteen nested parentheses or "not"s. Running out of tokens, as after a
  // trailing "not", fails here too.
  Result<int> Primary(int depth) {
    if (pos_ >= tokens_.size() || depth >= kMaxFilterNesting) return Err("invalid capture filter");
    // The token is consumed before dispatch, so the final error quotes the word that was not
    // understood.
    std::string_view t = tokens_[pos_++];
    if (t == "(") {
      auto inner = Expression(depth + 1);
      if (!inner) return inner;
      if (!Peek(")")) return Err("unclosed capture filter");
      ++pos_;
      return inner;
    }
    if (t == "not") {
      auto inner = Primary(depth + 1);
      if (!inner) return inner;
      return Add(Op::kNot, *inner);
    }
    if (t == "ip") return Add(Op::kIp);
    if (t == "ip6") return Add(Op::kIp6);
    if (t == "tcp") return Add(Op::kTcp);
    if (t == "udp") return Add(Op::kUdp);
    if (t == "host") {
      if (pos_ >= tokens_.size()) return Err("capture filter host missing");
      auto a = ParseAddress(tokens_[pos_++]);
      if (!a) return Err("invalid capture filter host");
      CaptureFilter::Node n;
      n.op = Op::kHost;
      n.host = *a;
      return Add(n);
    }
    if (t == "port") {
      if (pos_ >= tokens_.size()) return Err("capture filter port missing");
      auto p = ParsePort(tokens_[pos_++]);
      if (!p) return Err("invalid capture filter port");
      CaptureFilter::Node n;
      n.op = Op::kPort;
      n.port = *p;
      return Add(n);
    }
    return Err("unsupported capture filter term " + Quote(t));
  }

  std::vector<std::string_view> tokens_;
  size_t pos_ = 0;
  CaptureFilter filter_;
};

// Recursion follows the child indexes. "and" and "or" skip the right subtree when the left side
// already decides.
bool CaptureFilter::Eval(int node, const PacketMeta& m) const {
  const Node& n = nodes_[static_cast<size_t>(node)];
  switch (n.op) {
    case Op::kOr:
      return Eval(n.left, m) || Eval(n.right, m);
    case Op::kAnd:
      return Eval(n.left, m) && Eval(n.right, m);
    case Op::kNot:
      return !Eval(n.left, m);
    // ip and ip6 are decided by the source address alone, so a source with no V4() form counts as
    // ip6.
    case Op::kIp:
      return m.src.V4().has_value();
    case Op::kIp6:
      return !m.src.V4().has_value();
    case Op::kTcp:
      return m.protocol == kProtoTcp;
    case Op::kUdp:
      return m.protocol == kProtoUdp;
    case Op::kHost:
      // Matches either endpoint. In the kPort case, source and destination are the two ports.
      return SameHost(m.src, n.host) || SameHost(m.dst, n.host);
    case Op::kPort:
      return m.source == n.port || m.destination == n.port;
  }
  // Reached only if op holds a value outside the enum.
  return false;
}

Result<CaptureFilter> ParseFilter(std::string_view text) {
  // The length is checked before tokenizing, so over-long text is never scanned.
  if (text.size() > kMaxFilterBytes) return Err("capture filter exceeds 1024 bytes");
  auto tokens = Tokenize(text);
  // Blank text gives the default filter, whose empty node list accepts every packet.
  if (tokens.empty()) return CaptureFilter{};
  return FilterParser(std::move(tokens)).Parse();
}

// For n indexes, the program is laid out as follows: 0 loads the packet type, 1 tests for
// outgoing, 2 loads the interface index, 3 to n+2 hold one test per index, n+3 accepts and n+4
// drops. Classic BPF jump offsets count from the next instruction.
Result<std::vector<sock_filter>> LoopbackDedupProgram(std::span<const int> loopback_ifindexes,
                                                      uint32_t snap_length) {
  // Jump offsets are 8 bits wide; a namespace has one loopback interface.
  if (loopback_ifindexes.size() > 200)
    return Err("too many loopback interfaces for the socket filter");
  // After the 200 check, n fits in 8 bits, and so does n + 1.
  const auto n = static_cast<uint8_t>(loopback_ifindexes.size());
  std::vector<sock_filter> prog;
  auto ad = [](uint32_t what) { return static_cast<uint32_t>(SKF_AD_OFF) + what; };
  // Loads the kernel's packet-type ancillary value, not packet bytes.
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PKTTYPE)));
  // Not outgoing: straight to the accept at the end.
  prog.push_back(
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, static_cast<uint8_t>(n + 1)));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_IFINDEX)));
  // Test i sits at 3+i, and its true offset n-i lands on n+4, the drop. A miss falls through to
  // the next test, and after the last test onto the accept. With n = 1, an incoming packet jumps
  // from 1 over two instructions to 4 (accept), and an outgoing loopback packet jumps from 3 to 5
  // (drop).
  for (uint8_t i = 0; i < n; ++i) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(loopback_ifindexes[i]),
                            static_cast<uint8_t>(n - i), 0));
  }
  // A classic BPF return value is the number of bytes to keep, so snap_length caps capture and 0
  // drops the packet.
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, snap_length));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  return prog;
}

// getifaddrs gives one entry per address family an interface has, so one loopback interface can
// appear several times. Duplicates are skipped, first-seen order is kept, and a name that
// if_nametoindex cannot resolve (0) is ignored.
Result<std::vector<int>> LoopbackInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Err(std::string("list network interfaces: ") + std::strerror(errno));
  }
  std::vector<int> out;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (!(a->ifa_flags & IFF_LOOPBACK)) continue;
    int idx = static_cast<int>(if_nametoindex(a->ifa_name));
    if (idx > 0 && std::find(out.begin(), out.end(), idx) == out.end()) out.push_back(idx);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vtl::analyzer
