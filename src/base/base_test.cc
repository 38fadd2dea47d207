/*
 * Tests for the base library: JSON encoding and parsing, quoting, float formatting, UTF-8
 * handling, log lines, command-line flags, paths, files, hashing, encodings and contexts. Each
 * test builds its inputs and checks exact outputs or error messages. The file tests work in a
 * fresh directory from TempDir and remove it at the end, so they leave nothing behind when they
 * pass. Several cases pin boundaries, such as where number formatting switches to exponents or
 * which file modes are kept or tightened.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace vtl {
namespace {

// mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array rather
// than a string literal; each call yields a new directory.
std::string TempDir() {
  char tmpl[] = "/tmp/vtl-base-XXXXXX";
  return mkdtemp(tmpl);
}

TEST(JsonEncode, StringsEscapeLikeTheWire) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe end", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD end\""},
      {"\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate half
      {"\xc3", "\"\xEF\xBF\xBD\""},                                 // cut sequence
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The cases pin where exponent form starts: 1e20 prints in full but 1e21 does not, and 1.5e-6 is
// fixed but 1e-7 is not. The literal 9007199254740993.0 cannot be held exactly in a double and
// rounds to 2^53, so the expected output ends in 992. NaN becomes null.
TEST(JsonEncode, NumbersAreShortestFloats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {5, "5"},        {-3, "-3"},       {0, "0"},           {0.5, "0.5"},
      {0.1, "0.1"},    {1e-7, "1e-07"},  {1e21, "1e+21"},    {1e20, "100000000000000000000"},
      {123.456, "123.456"}, {1.5e-6, "0.0000015"}, {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Both encoders sort keys ("a" comes before "b" whatever the insertion order) and use the same
// escaping. Only PrintJSON indents by two spaces and ends with a newline, and empty containers
// stay on one line.
TEST(JsonPrinter, IndentsSortsAndEndsWithNewline) {
  nlohmann::json v = {{"b", 1}, {"a", {{"z", "<x>"}, {"y", nlohmann::json::array()}}},
                      {"c", nlohmann::json::object()}, {"d", {1.5, true, nullptr}}};
  EXPECT_EQ(PrintJSON(v),
            "{\n  \"a\": {\n    \"y\": [],\n    \"z\": \"\\u003cx\\u003e\"\n  },\n  \"b\": 1,\n"
            "  \"c\": {},\n  \"d\": [\n    1.5,\n    true,\n    null\n  ]\n}\n");
  EXPECT_EQ(EncodeJSON(v), R"({"a":{"y":[],"z":"\u003cx\u003e"},"b":1,"c":{},"d":[1.5,true,null]})");
}

// Trailing whitespace is accepted, but a second value or an unclosed object is rejected.
TEST(ParseJSON, RejectsTrailingText) {
  EXPECT_TRUE(ParseJSON(R"({"a":1} )"));
  EXPECT_FALSE(ParseJSON(R"({"a":1} {})"));
  EXPECT_FALSE(ParseJSON("{"));
}

TEST(Quote, MatchesSystemQuoting) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Quote("a\nb\x01"), "\"a\\nb\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), "\"\\u2028\"");
}

// The expected outputs switch to exponent form once the decimal exponent reaches 6 or falls below
// -4 (100000 stays fixed, 1e6 does not; 0.0001 stays fixed, 1.5e-5 does not). The exponent has at
// least two digits.
TEST(FormatFloatG, ShortestWithExponentOutsideTheFixedRange) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0.5, "0.5"},       {100000, "100000"}, {1e6, "1e+06"},  {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {1.5e-5, "1.5e-05"}, {0, "0"},        {-2.25, "-2.25"},
               {std::nan(""), "NaN"}, {-INFINITY, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.in), c.want);
}

// Truncating "ab\xc3\xa9" to 3 bytes would split the two-byte sequence, so the partial lead byte
// is dropped and "ab" is left. An invalid byte in the middle ("a\xffb") is dropped too.
TEST(Utf8, TruncateDropsCutSequences) {
  EXPECT_EQ(TruncateUTF8("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(TruncateUTF8("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(TruncateUTF8("a\xff" "b", 10), "ab");
  EXPECT_TRUE(ValidUTF8("\xe4\xb8\xad"));
  EXPECT_FALSE(ValidUTF8("\xe4\xb8"));
}

// True when s begins with a log time stamp, "YYYY/MM/DD hh:mm:ss ".
bool HasLogStamp(std::string_view s) {
  // Each 'd' in shape must match an ASCII digit and every other character must match exactly. The
  // shape is 20 characters long, which is why LineFormat compares from offset 20.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Log, LineFormat) {
  std::string line = FormatLogLine(LogLevel::kError, "vantorel failed",
                                   {{"error", "open x: no such file"}, {"count", 3}, {"sink", "file"}});
  EXPECT_TRUE(HasLogStamp(line)) << line;
  // After the stamp come the level, the message and the key=value pairs in the order given. Values
  // with a space or '=' and empty values are quoted, while numbers and plain words are written
  // bare.
  EXPECT_EQ(line.substr(20), "ERROR vantorel failed error=\"open x: no such file\" count=3 sink=file\n");
  EXPECT_EQ(LogValue(""), "\"\"");
  EXPECT_EQ(LogValue("a=b"), "\"a=b\"");
}

// One or two dashes both work, a value can follow '=' or come as the next argument, and a bool
// flag takes a value only through '='. Parsing stops at the first non-flag argument, so "-x" after
// "rest" ends up in Args.
TEST(Flags, GoStyleParsing) {
  FlagSet fs("run");
  std::string captured;
  fs.SetOutput([&](const std::string& s) { captured += s; });
  auto* config = fs.String("config", "vantorel.json", "configuration file");
  auto* clock = fs.Bool("replay-clock", false, "offline event time");
  auto* n = fs.Int("n", 3, "count");
  ASSERT_TRUE(fs.Parse({"--config", "a.json", "-replay-clock", "-n=7", "rest", "-x"}));
  EXPECT_EQ(*config, "a.json");
  EXPECT_TRUE(*clock);
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-x"}));
  EXPECT_TRUE(fs.Changed("config"));

  // The same FlagSet is parsed again. "--" ends flag parsing, so "-n" is returned as a positional
  // argument instead of being read as the int flag.
  ASSERT_TRUE(fs.Parse({"--replay-clock=false", "--", "-n"}));
  EXPECT_FALSE(*clock);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-n"}));

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-replay-clock=maybe"}, "invalid boolean value \"maybe\" for -replay-clock: parse error"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-h"}, "flag: help requested"},
  };
  // Each failed Parse writes the usage text through the SetOutput callback, so captured is cleared
  // before every case and checked for the usage header.
  for (const auto& b : bad) {
    captured.clear();
    auto st = fs.Parse(b.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), b.err);
    EXPECT_NE(captured.find("Usage of run:\n"), std::string::npos);
  }
  // Flags are listed sorted by name. The bool flag shows no type, and its false default is not
  // printed.
  EXPECT_EQ(fs.Usage(),
            "Usage of run:\n"
            "  -config string\n    \tconfiguration file (default \"vantorel.json\")\n"
            "  -n int\n    \tcount (default 3)\n"
            "  -replay-clock\n    \toffline event time\n");
}

// A relative path is joined to base and cleaned, an absolute path is kept, and an empty path stays
// empty. ".." cannot climb above "/", but from a relative base it is kept ("a" plus "../../x"
// gives "../x").
TEST(Paths, CleanAndResolve) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"/etc/vantorel", "rules/main.vtl", "/etc/vantorel/rules/main.vtl"},
      {"/etc/vantorel", "../x.vtl", "/etc/x.vtl"},
      {"/etc/vantorel", "/abs/x", "/abs/x"},
      {"/etc/vantorel", "", ""},
      {".", "var//a/./b/../c", "var/a/c"},
      {"/", "../../x", "/x"},
      {"a", "../../x", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.base, c.path), c.want);
  EXPECT_EQ(DirName("/etc/vantorel/vantorel.json"), "/etc/vantorel");
  EXPECT_EQ(DirName("vantorel.json"), ".");
  EXPECT_EQ(BaseName("/a/b.json"), "b.json");
}

// The order matters. A stale 0644 ".tmp" sibling exists first, and both writes must still succeed,
// leave mode 0600 and remove the sibling. Then a symlink is planted at ".tmp", and the write must
// fail without touching its target.
TEST(Files, DurableWriteReplacesAtomicallyWithPrivateMode) {
  std::string dir = TempDir();
  std::string path = dir + "/state.json";
  // A stale, world-readable temporary sibling gets the private mode anyway.
  int fd = ::open((path + ".tmp").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(WriteFileDurable(path, "one"));
  ASSERT_TRUE(WriteFileDurable(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A symbolic link planted at the temporary name is not followed.
  std::string victim = dir + "/victim";
  ASSERT_TRUE(WriteFileDurable(victim, "keep"));
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_FALSE(WriteFileDurable(path, "evil"));
  EXPECT_EQ(*ReadFile(victim), "keep");

  // A limit smaller than the file returns the first 2 bytes rather than an error.
  EXPECT_EQ(ReadFileLimited(path, 2).value(), "tw");
  auto missing = ReadFile(dir + "/missing");
  ASSERT_FALSE(missing);
  // The message has SysError's "op path: errno text" shape, and ENOENT maps to kNotFound.
  EXPECT_EQ(missing.error().message(), "open " + dir + "/missing: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  std::filesystem::remove_all(dir);
}

// A FIFO, a character device and a directory must all be refused by both readers with the same
// "<path>: not a regular file" message.
TEST(Files, BoundedReadRefusesWhatIsNotARegularFile) {
  std::string dir = TempDir();
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, fifo + ": not a regular file"},  // no writer: would block without O_NONBLOCK
      {"/dev/zero", "/dev/zero: not a regular file"},  // endless
      {dir, dir + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadFileLimited(c.path, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    auto whole = ReadFile(c.path);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), c.message);
  }
  std::filesystem::remove_all(dir);
}

// Three outcomes are checked: nested directories that do not exist are created with mode 0700, an
// existing 0755 directory is tightened to 0700, and a sticky 01777 directory keeps its mode.
TEST(Files, PrivateDirIsCreatedOrTightened) {
  std::string dir = TempDir();
  ASSERT_TRUE(MakePrivateDir(dir + "/new/var"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/new/var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/open").c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDir(dir + "/open"));
  ASSERT_EQ(::stat((dir + "/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A shared, sticky directory (like /tmp) is left alone.
  ASSERT_EQ(::mkdir((dir + "/shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir + "/shared").c_str(), 01777), 0);
  ASSERT_TRUE(MakePrivateDir(dir + "/shared"));
  ASSERT_EQ(::stat((dir + "/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  std::filesystem::remove_all(dir);
}

// A second TryExclusive on the same path fails while the first lock is held, and succeeds again
// after Release.
TEST(Files, ExclusiveLockIsExclusive) {
  std::string dir = TempDir();
  auto a = FileLock::TryExclusive(dir + "/q.lock");
  ASSERT_TRUE(a);
  auto b = FileLock::TryExclusive(dir + "/q.lock");
  EXPECT_FALSE(b);
  a->Release();
  EXPECT_TRUE(FileLock::TryExclusive(dir + "/q.lock"));
  std::filesystem::remove_all(dir);
}

TEST(Hash, KnownVectors) {
  EXPECT_EQ(Sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string check = "123456789";
  EXPECT_EQ(Crc32c(check), 0xE3069283u);
  EXPECT_EQ(Crc32cPortable(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0xE3069283u);
  // Incremental use gives the same result, across lengths that hit every tail.
  std::string data(1000, '\0');
  // Fills the buffer with a varied byte pattern (i * 7 wraps when cast to char) instead of zeros.
  // The second Crc32c call takes the first result as its starting value.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (size_t cut : {0u, 1u, 7u, 8u, 9u, 500u, 999u}) {
    uint32_t c = Crc32c(std::string_view(data).substr(0, cut));
    c = Crc32c(std::string_view(data).substr(cut), c);
    EXPECT_EQ(c, Crc32cPortable(std::span<const uint8_t>(
                     reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  }
  // HexDecode accepts mixed case and rejects an odd length or a non-hex digit.
  EXPECT_EQ(HexDecode("4A4b").value(), "JK");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  std::string hello = "hello";
  EXPECT_EQ(Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), 5)),
            "aGVsbG8=");
}

// The child from WithTimeout(1ms) cuts SleepFor(5s) short at its deadline and returns false, while
// the parent stays live. After request_stop, the parent reports cancellation and its sleep returns
// false without waiting.
TEST(Context, DeadlinesAndStops) {
  std::stop_source src;
  Context ctx(src.get_token());
  EXPECT_TRUE(ctx.Check());
  auto timed = ctx.WithTimeout(std::chrono::milliseconds(1));
  EXPECT_FALSE(timed.SleepFor(std::chrono::seconds(5)));
  EXPECT_EQ(timed.Check().error().message(), "context deadline exceeded");
  src.request_stop();
  EXPECT_EQ(ctx.Check().error().message(), "context canceled");
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vtl
