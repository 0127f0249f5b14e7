#include "container/inspect/region.h"

#include <fstream>

#include "container/compress.h"
#include "container/decompress.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string strip_zeros(base::BytesView digits) {
  size_t i = digits.find_first_not_of('0');
  return i == base::BytesView::npos ? std::string("0") : std::string(digits.substr(i));
}

// a <=> b for digit texts without leading zeros.
int compare_digits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An integer field as the VCF POS column is read: blanks around it, an
// optional sign, decimal digits with single "_" allowed between digits.
// Returns false when the text is no integer; `negative` is false for zero.
bool read_pos(base::BytesView s, bool& negative, std::string& digits) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return false;
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      raw.push_back(s[i]);
    } else if (s[i] == '_' && is_digit(s[i + 1]) && is_digit(s[i - 1])) {
      continue;
    } else {
      return false;
    }
  }
  digits = strip_zeros(raw);
  if (digits == "0") negative = false;
  return true;
}

bool selected(base::BytesView line, const VcfRegion& r) {
  const size_t t1 = line.find('\t');
  if (t1 == base::BytesView::npos) return false;
  if (line.substr(0, t1) != r.chrom) return false;
  const size_t t2 = line.find('\t', t1 + 1);
  const base::BytesView pos = line.substr(t1 + 1, t2 == base::BytesView::npos ? base::BytesView::npos : t2 - t1 - 1);
  bool negative = false;
  std::string digits;
  if (!read_pos(pos, negative, digits)) return false;
  if (negative) return false;  // START is never negative
  return compare_digits(r.start, digits) <= 0 && compare_digits(digits, r.end) <= 0;
}

}  // namespace

VcfRegion parse_vcf_region(const std::string& region) {
  auto bad = [&]() { return KZ9Error("bad region '" + region + "', expected CHR:START-END"); };
  base::BytesView s = region;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);  // "$" also matches before a final line feed
  const size_t colon = s.find(':');
  if (colon == 0 || colon == base::BytesView::npos) throw bad();
  base::BytesView rest = s.substr(colon + 1);
  const size_t dash = rest.find('-');
  if (dash == base::BytesView::npos) throw bad();
  const base::BytesView a = rest.substr(0, dash), b = rest.substr(dash + 1);
  auto all_digits = [](base::BytesView d) {
    if (d.empty()) return false;
    for (char c : d)
      if (!is_digit(c)) return false;
    return true;
  };
  if (!all_digits(a) || !all_digits(b)) throw bad();
  return VcfRegion{std::string(s.substr(0, colon)), strip_zeros(a), strip_zeros(b)};
}

uint64_t filter_vcf_lines(base::BytesView text, const VcfRegion& region, base::Bytes& out) {
  uint64_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t stop = nl == base::BytesView::npos ? text.size() : nl + 1;
    const base::BytesView line = text.substr(start, (nl == base::BytesView::npos ? text.size() : nl) - start);
    if (!line.empty() && line.front() == '#') {
      out.append(text.substr(start, stop - start));
    } else if (selected(line, region)) {
      out.append(text.substr(start, stop - start));
      ++count;
    }
    start = stop;
  }
  return count;
}

uint64_t extract_vcf_region(const std::string& input_kz9, const std::string& region, const std::string& out_kz9,
                            int backend, int preset) {
  const VcfRegion r = parse_vcf_region(region);
  // A private directory (0700): the decoded source never becomes readable
  // by other users, whatever mode the decoder gives the file it publishes.
  base::TempDir dir("kz9-region");
  base::TempFile decoded(dir.path(), ".vcf");
  base::TempFile filtered(dir.path(), ".vcf");
  decoded.close();

  // The lines name what the private files hold, never the files.
  decompress(input_kz9, decoded.path(), "a private copy of " + input_kz9);

  uint64_t count = 0;
  {
    std::ifstream in(decoded.path(), std::ios::binary);
    if (!in) throw base::OSError("cannot read the private copy of " + input_kz9);
    base::Bytes buf, out;
    base::Bytes chunk(size_t{1} << 20, '\0');
    for (;;) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const size_t got = static_cast<size_t>(in.gcount());
      if (got == 0) break;
      buf.append(chunk.data(), got);
      // Whole lines only; the tail waits for the next piece.
      const size_t last_nl = buf.rfind('\n');
      if (last_nl == base::Bytes::npos) continue;
      count += filter_vcf_lines(base::BytesView(buf).substr(0, last_nl + 1), r, out);
      buf.erase(0, last_nl + 1);
      if (out.size() >= chunk.size()) {
        filtered.write(out);
        out.clear();
      }
    }
    if (in.bad()) throw base::OSError("cannot read the private copy of " + input_kz9);
    count += filter_vcf_lines(buf, r, out);
    filtered.write(out);
    filtered.close();
  }
  decoded.remove();

  CompressOptions o;
  o.preset = preset;
  o.delimiter = "\t";
  o.backend = backend;
  o.shown_name = region + " of " + base::base_name(input_kz9);
  compress("vcf", filtered.path(), out_kz9, o);
  return count;
}

}  // namespace kz9
