// A JSON tokenizer over a generated 256 KiB document: strings with escapes,
// numbers with fractions and exponents, literals and structure.
#include "common.h"

// The document is capped at 300 KiB, but generation stops near 256 KiB. The loop tests p only
// before starting each record, so the last record, and the closing bracket, overrun 256 KiB.
#define DOC_CAP (300u << 10)
static u8 doc[DOC_CAP];
static u32 doc_len;

// Each record uses every token kind the tokenizer knows: an escaped quote and \n inside a string,
// a negative number with fraction and exponent, a boolean, null, and nested arrays and objects.
static void build(void) {
  u32 s = 7, p = 0;
  p = append(doc, p, "[");
  for (u32 i = 0; p < (256u << 10); ++i) {
    if (i) p = append(doc, p, ",\n");
    p = append(doc, p, "{\"id\": ");
    p = append_uint(doc, p, lcg_next(&s) % 100000);
    p = append(doc, p, ", \"name\": \"user\\\"");
    p = append_uint(doc, p, i);
    p = append(doc, p, "\\n\", \"score\": -");
    p = append_uint(doc, p, lcg_next(&s) % 1000);
    p = append(doc, p, ".25e+3, \"active\": ");
    p = append(doc, p, (lcg_next(&s) & 1) ? "true" : "false");
    p = append(doc, p, ", \"tags\": [\"a\", \"bc\", null], \"nested\": {\"k\": [1, 2, 3]}}");
  }
  p = append(doc, p, "]");
  doc_len = p;
}

// Types start at 1, so each token's type*7 term in the hash is never zero.
enum { T_STR = 1, T_NUM, T_TRUE, T_FALSE, T_NULL, T_PUNCT, T_ERR };

static u32 tokenize(const u8* p, u32 n) {
  u32 i = 0, sum = 0, count = 0;
  while (i < n) {
    u8 c = p[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    u32 start = i, type;
    if (c == '"') {
      ++i;
      while (i < n && p[i] != '"') i += p[i] == '\\' ? 2 : 1;
      ++i;
      type = T_STR;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') ++i;
      while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
      if (i < n && p[i] == '.') {
        ++i;
        while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
      }
      if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
        while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
      }
      type = T_NUM;
    } else if (c == 't' && i + 4 <= n) {
      i += 4;
      type = T_TRUE;
    } else if (c == 'f' && i + 5 <= n) {
      i += 5;
      type = T_FALSE;
    } else if (c == 'n' && i + 4 <= n) {
      i += 4;
      type = T_NULL;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') {
      ++i;
      type = T_PUNCT;
    } else {
      ++i;
      type = T_ERR;
    }
    // The hash mixes type and token length in order. For "[" at the start, sum becomes 0*31 + 6*7
    // + 1 = 43.
    sum = sum * 31 + type * 7 + (i - start);
    ++count;
  }
  return sum ^ count;
}

EXPORT(run) u32 run(u32 iterations) {
  if (!doc_len) build();
  u32 acc = 0;
  for (u32 i = 0; i < iterations; ++i) acc += tokenize(doc, doc_len);
  return acc;
}
