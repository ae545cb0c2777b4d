// mediatype.cpp: "type/subtype; key=value; ..." with quoted strings and RFC 2231 extended
// parameters, as form bodies and their parts name themselves.
#include "server/request/internal/mediatype.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/percent.hpp"
#include "base/trim.hpp"
#include "server/base/httptoken.hpp"
#include "server/request/limits.hpp"

namespace tallywise::server {
namespace {


// The separators of MIME (RFC 2045 tspecials); a backslash in a quoted string escapes only these.
bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

std::string_view ConsumeToken(std::string_view& v) {
  std::size_t i = 0;
  while (i < v.size() && IsMimeTokenByte(v[i])) ++i;
  std::string_view token = v.substr(0, i);
  v.remove_prefix(i);
  return token;
}

// A parameter value: a token, or a quoted string. False when neither is there.
bool ConsumeValue(std::string_view& v, std::string& value) {
  value.clear();
  if (v.empty()) return false;
  if (v[0] != '"') {
    std::string_view token = ConsumeToken(v);
    value.assign(token);
    return !token.empty();
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // A backslash escapes only a special character; before anything else it is a literal
    // backslash, as in the unescaped Windows paths some browsers send as file names.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      value.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;
}

// Decodes the %XX escapes of `encoded` into `out`; false on a malformed escape.
bool PercentDecode(std::string_view encoded, std::string& out) {
  out.clear();
  return base::AppendPercentDecoded(encoded, base::PlusSign::kItself, out);
}

// Decodes an extended parameter value "charset'language'percent-encoded" (utf-8 or
// us-ascii only).
bool Decode2231(std::string_view v, std::string& out) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string_view charset = v.substr(0, q1);
  if (!EqualFold(charset, "utf-8") && !EqualFold(charset, "us-ascii")) return false;
  return PercentDecode(v.substr(q2 + 1), out);
}

// Checks "type" or "type/subtype" (already trimmed).
Status CheckBaseType(std::string_view rest) {
  if (ConsumeToken(rest).empty()) return Fail("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return Fail("mime: expected slash after first token");
  rest.remove_prefix(1);
  if (ConsumeToken(rest).empty()) return Fail("mime: expected token after slash");
  if (!rest.empty()) return Fail("mime: unexpected content after media subtype");
  return {};
}

// Reads one "; key=value" from the front of `rest`; false (and `rest` unchanged) when it is
// not there.
bool ConsumeParam(std::string_view& rest, MediaParam& param) {
  if (rest.empty() || rest[0] != ';') return false;
  std::string_view r = base::TrimLeft(rest.substr(1), base::kAsciiSpace);
  std::string_view k = ConsumeToken(r);
  r = base::TrimLeft(r, base::kAsciiSpace);
  if (k.empty() || r.empty() || r[0] != '=') return false;
  r = base::TrimLeft(r.substr(1), base::kAsciiSpace);
  if (!ConsumeValue(r, param.value)) return false;
  param.key.clear();
  for (char c : k) param.key.push_back(AsciiLower(c));
  rest = r;
  return true;
}

// The positions of `params` ordered by key, equal keys in their given order. Sorting instead of
// comparing every pair keeps the cost of a long parameter list near linear.
std::vector<std::uint16_t> OrderByKey(const std::vector<MediaParam>& params) {
  std::vector<std::uint16_t> order(params.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return params[a].key < params[b].key;
  });
  return order;
}

// Drops repeats of a parameter with the same value, keeping the first; fails when a name
// repeats with another value.
Status DropRepeats(std::vector<MediaParam>& params) {
  const std::vector<std::uint16_t> order = OrderByKey(params);
  std::vector<bool> repeat(params.size(), false);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const MediaParam& earlier = params[order[i - 1]];
    const MediaParam& p = params[order[i]];
    if (p.key != earlier.key) continue;
    if (p.value != earlier.value) return Fail("mime: duplicate parameter name");
    repeat[order[i]] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (repeat[i]) continue;
    if (kept != i) params[kept] = std::move(params[i]);
    ++kept;
  }
  params.resize(kept);
  return {};
}

// Joins the extended parameters (keys holding '*') into plain ones: "key*" (encoded), or the
// pieces "key*0", "key*1*", ... in order. A plain parameter of the same name wins.
void StitchExtended(std::vector<MediaParam>& extended, std::vector<MediaParam>& params) {
  if (extended.empty()) return;
  std::sort(extended.begin(), extended.end(),
            [](const MediaParam& a, const MediaParam& b) { return a.key < b.key; });
  auto find = [&](std::string_view key) -> const MediaParam* {
    auto at = std::lower_bound(extended.begin(), extended.end(), key,
                               [](const MediaParam& p, std::string_view k) { return p.key < k; });
    return at != extended.end() && at->key == key ? &*at : nullptr;
  };
  // Copies, not views: the joined parameters are appended to `params`, which may move its keys.
  std::vector<std::string> plain;
  plain.reserve(params.size());
  for (const MediaParam& p : params) plain.push_back(p.key);
  std::sort(plain.begin(), plain.end());
  std::vector<std::string> bases;  // each base once: all its keys sort next to each other
  for (const MediaParam& e : extended) {
    std::string_view base = std::string_view(e.key).substr(0, e.key.find('*'));
    if (bases.empty() || bases.back() != base) bases.emplace_back(base);
  }
  std::string decoded, key;
  for (const std::string& base : bases) {
    if (std::binary_search(plain.begin(), plain.end(), base)) continue;
    if (const MediaParam* single = find(base + "*")) {
      if (Decode2231(single->value, decoded)) params.push_back({base, decoded});
      continue;
    }
    bool valid = false;
    std::string joined;
    for (std::size_t n = 0; n < extended.size(); ++n) {
      key = fmt::format("{}*{}", base, n);
      if (const MediaParam* p = find(key)) {
        valid = true;
        joined += p->value;
        continue;
      }
      key += '*';
      const MediaParam* p = find(key);
      if (p == nullptr) break;
      valid = true;
      // Only the first piece names the character set; the later ones are escapes alone.
      if (n == 0 ? Decode2231(p->value, decoded) : PercentDecode(p->value, decoded)) {
        joined += decoded;
      }
    }
    if (valid) params.push_back({base, std::move(joined)});
  }
}

}  // namespace

Status ParseMediaType(std::string_view v, MediaType& mt) {
  mt.params.clear();
  mt.tooLarge = false;
  std::size_t semi = v.find(';');
  mt.type = base::Trim(v.substr(0, semi), base::kAsciiSpace);
  if (Status base = CheckBaseType(mt.type); !base) {
    mt.type = {};
    return base;
  }
  if (semi == std::string_view::npos) return {};
  std::vector<MediaParam> extended;  // keys holding '*', stitched together below
  std::string_view rest = v.substr(semi);
  MediaParam param;
  bool malformed = false;
  for (std::size_t count = 0;; ++count) {
    rest = base::TrimLeft(rest, base::kAsciiSpace);
    if (rest.empty()) break;
    std::string_view before = rest;
    if (!ConsumeParam(rest, param)) {
      malformed = base::Trim(before, base::kAsciiSpace) != ";";  // a trailing semicolon is fine
      break;
    }
    if (count == kMaxMediaTypeParams) {
      mt.type = {};
      mt.params.clear();
      mt.tooLarge = true;
      return Fail("mime: too many media parameters");
    }
    (param.key.find('*') != std::string::npos ? extended : mt.params).push_back(param);
  }
  // A name repeated with another value is an error even before a malformed parameter.
  if (!DropRepeats(mt.params) || !DropRepeats(extended)) {
    mt.type = {};
    mt.params.clear();
    return Fail("mime: duplicate parameter name");
  }
  if (malformed) {
    mt.params.clear();
    return Fail("mime: invalid media parameter");
  }
  StitchExtended(extended, mt.params);
  return {};
}

}  // namespace tallywise::server
