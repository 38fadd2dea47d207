// An HTTP/1.1 request parser loop over a buffer of pipelined requests:
// request line, headers (case-insensitive names), Content-Length bodies.
#include "common.h"

// 256 KiB of pipelined requests. build stops adding requests once fewer than 1024 bytes remain,
// leaving room for one last request with its headers and a body of up to 63 bytes.
#define BUF_CAP (256u << 10)
static u8 buf[BUF_CAP];
static u32 buf_len;

// The seed is fixed, so every build yields the same buffer. Only POST and PUT (m 1 or 2) get a
// lower-case content-length header and a body of 0 to 63 'x' bytes.
static void build(void) {
  static const char* const methods[] = {"GET", "POST", "PUT", "DELETE"};
  static const char* const paths[] = {"/", "/api/v1/users", "/static/app.js?v=12", "/login"};
  u32 s = 3, p = 0;
  while (p < BUF_CAP - 1024) {
    u32 m = lcg_next(&s) % 4;
    p = append(buf, p, methods[m]);
    p = append(buf, p, " ");
    p = append(buf, p, paths[lcg_next(&s) % 4]);
    p = append(buf, p, " HTTP/1.1\r\nHost: example.com\r\nUser-Agent: bench/1.0\r\n"
                       "Accept: */*\r\nX-Request-Id: ");
    p = append_uint(buf, p, lcg_next(&s));
    p = append(buf, p, "\r\nCookie: session=abcdef0123456789; theme=dark\r\n");
    if (m == 1 || m == 2) {
      u32 body = lcg_next(&s) % 64;
      p = append(buf, p, "content-length: ");
      p = append_uint(buf, p, body);
      p = append(buf, p, "\r\n\r\n");
      for (u32 i = 0; i < body; ++i) buf[p++] = 'x';
    } else {
      p = append(buf, p, "\r\n");
    }
  }
  buf_len = p;
}

static int lower(u8 c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Matches only when all n bytes equal want, ignoring case, and want ends exactly there.
// "Content-Length" with n = 14 matches, while a 13-byte prefix fails.
static int name_is(const u8* p, u32 n, const char* want) {
  u32 i = 0;
  for (; i < n && want[i]; ++i) {
    if (lower(p[i]) != want[i]) return 0;
  }
  return i == n && want[i] == 0;
}

// Parses one request at p; returns its length or 0 if malformed.
static u32 parse(const u8* p, u32 n, u32* checksum) {
  u32 i = 0;
  u32 method_end = 0;
  while (i < n && p[i] != ' ') ++i;
  method_end = i++;
  u32 path_start = i;
  while (i < n && p[i] != ' ') ++i;
  u32 path_len = i - path_start;
  ++i;
  // Needs 8 bytes for "HTTP/1.x". It checks only the 'H' and the major version digit at offset 5.
  if (i + 8 > n || p[i] != 'H' || p[i + 5] != '1') return 0;
  while (i < n && p[i] != '\n') ++i;
  ++i;
  u32 content_length = 0, headers = 0;
  for (;;) {
    // An empty line, a bare CRLF, ends the headers.
    if (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n') {
      i += 2;
      break;
    }
    u32 name_start = i;
    while (i < n && p[i] != ':') ++i;
    if (i >= n) return 0;
    u32 name_len = i - name_start;
    ++i;
    while (i < n && p[i] == ' ') ++i;
    u32 value_start = i;
    while (i < n && p[i] != '\r') ++i;
    if (name_is(p + name_start, name_len, "content-length")) {
      // Digits are accumulated as decimal without validation. "42" gives 4*10+2.
      for (u32 k = value_start; k < i; ++k) content_length = content_length * 10 + (p[k] - '0');
    }
    i += 2;
    ++headers;
  }
  // The body is skipped without reading it, and the returned length covers request line, headers
  // and body.
  i += content_length;
  *checksum = *checksum * 33 + method_end * 7 + path_len * 3 + headers + content_length;
  return i;
}

EXPORT(run) u32 run(u32 iterations) {
  // buf_len stays 0 until the first call, so the buffer is built once per instance.
  if (!buf_len) build();
  u32 acc = 0;
  for (u32 it = 0; it < iterations; ++it) {
    u32 pos = 0, sum = 0, count = 0;
    while (pos < buf_len) {
      u32 len = parse(buf + pos, buf_len - pos, &sum);
      // A length of 0 marks a malformed request and ends the pass. The buffer's trailing bytes
      // past the last full request never reach it.
      if (!len) break;
      pos += len;
      ++count;
    }
    acc += sum ^ count;
  }
  return acc;
}
