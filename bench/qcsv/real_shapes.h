// Generated inputs shaped like real exports, for the queryable codecs'
// benchmarks: wide survey and incident tables (30 to 60 mostly text
// columns, a few thousand rows, free text, categorical codes, dates,
// coordinates), one of them with lines ended by CR alone, and NDJSON with
// optional keys and long text values. Deterministic for a seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kz9_bench {

// Words with a Zipf-like frequency, so free text repeats as prose does.
class Prose {
 public:
  // The vocabulary comes from a second generator, g, so building it takes nothing from rng_, the
  // stream that callers draw from. Words have one to three syllables and may repeat in the list.
  explicit Prose(uint64_t seed) : rng_(seed) {
    const char* syll[] = {"ka", "ro", "mi", "ten", "sa", "lo", "ver", "in", "de", "to", "re", "an", "ul", "pe",
                          "con", "ti", "ma", "no", "st", "ar", "el", "us", "or", "ith"};
    std::mt19937_64 g(seed * 7 + 1);
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      int n = 1 + static_cast<int>(g() % 3);
      for (int k = 0; k < n; ++k) w += syll[g() % 24];
      words_.push_back(w);
      // Stores running sums of the weights 1, 1/2, 1/3 and so on, giving 1, 1.5, 1.833 for the
      // first three words.
      cumulative_.push_back((cumulative_.empty() ? 0.0 : cumulative_.back()) + 1.0 / (i + 1.0));
    }
  }
  // Draws x below the total weight and binary-searches for the first running sum that is not less
  // than x. With x = 1.2 the sum 1 is too small and 1.5 fits, so word 1 is returned. Word 0 comes
  // up in about 12% of draws.
  std::string word() {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    double x = u(rng_);
    size_t lo = 0, hi = cumulative_.size() - 1;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (cumulative_[mid] < x)
        lo = mid + 1;
      else
        hi = mid;
    }
    return words_[lo];
  }
  // Both bounds are inclusive, and max_words must not be below min_words, or the modulus goes
  // wrong. The text holds just letters, spaces, commas and a final full stop, so it needs CSV
  // quoting but no JSON escaping.
  std::string sentence(int min_words, int max_words) {
    int n = min_words + static_cast<int>(rng_() % static_cast<uint64_t>(max_words - min_words + 1));
    std::string s;
    for (int i = 0; i < n; ++i) {
      std::string w = word();
      // Subtracting 32 makes an ASCII capital; this works because every syllable starts with a
      // lower-case letter.
      if (i == 0) w[0] = static_cast<char>(w[0] - 32);
      s += (i ? " " : "") + w;
      if (i + 1 < n && rng_() % 9 == 0) s += ",";
    }
    return s + ".";
  }
  // Hands out the generator itself, not a copy: table cells and prose share one stream, so adding
  // or removing a draw changes everything generated after it.
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  // Parallel to words_ and strictly increasing, as the binary search in word() requires.
  std::vector<double> cumulative_;
};

// Doubles inner quotes and wraps the cell, but only if it holds a comma or a quote. A line end
// does not trigger quoting, so callers must pass cells without one.
inline std::string csv_quote(const std::string& s) {
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// The format must consume exactly one double, which is why whole numbers are padded with forms
// such as %06.0f: 42 becomes 000042. Output beyond 47 characters would be cut.
inline std::string fmt(const char* f, double v) {
  char b[48];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A year is 12 * 28 = 336 days. Day 400 gives year 2021 + 1, month 1 + 14 % 12 = 3 and day 1 + 8 =
// 9, so 2022-03-09.
inline std::string date_of(int day) {  // day 0 = 2021-01-01, 28-day months
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", 2021 + day / 336, 1 + (day / 28) % 12, 1 + day % 28);
  return b;
}

// Incident records: 38 columns, free-text description and notes, codes,
// dates, coordinates, sparse numbers.
inline std::string incident_table(int rows, uint64_t seed, const char* eol = "\n") {
  Prose p(seed);
  auto& r = p.rng();
  const char* status[] = {"Open", "Closed", "Resolved", "In Progress", "Cancelled", "On Hold"};
  const char* prio[] = {"P1", "P2", "P3", "P4"};
  const char* yn[] = {"Y", "N", ""};
  std::vector<std::string> cats, districts, units, officers;
  // These pools are filled once and reused by the rows, which keeps their columns to few distinct
  // values. Officers contain a comma and are quoted here, so later uses must not quote them again.
  for (int i = 0; i < 24; ++i) cats.push_back(p.word() + " " + p.word());
  for (int i = 0; i < 60; ++i) districts.push_back(p.word() + (i % 3 ? " North" : " East"));
  for (int i = 0; i < 35; ++i) units.push_back("UNIT-" + std::to_string(100 + i * 7));
  for (int i = 0; i < 200; ++i) officers.push_back(csv_quote(p.word() + ", " + p.word()));
  // The cells pushed below must follow these names in order and number; nothing checks that they
  // match.
  std::string out =
      "incident_id,case_number,reported_date,reported_time,occurred_date,closed_date,status,priority,category,"
      "subcategory,district,beat,unit,officer,latitude,longitude,address,zip,description,resolution,"
      "victim_age,victim_sex,suspect_age,weapon,injuries,damage_usd,arrest_made,domestic,gang_related,"
      "repeat_location,source,shift,response_minutes,units_dispatched,follow_up,reviewed_by,review_date,updated_at";
  out += eol;
  int day = 0, seq = 0;
  for (int i = 0; i < rows; ++i) {
    // The day moves on in about one row of six, so 1000 rows span some 167 days.
    if (r() % 6 == 0) ++day;
    // Steps of 1 to 3 make the ids strictly increasing with gaps, on average 2 per row. Id 881000
    // is therefore to be expected near row 500, which matters to callers that query an id range.
    seq += 1 + static_cast<int>(r() % 3);
    std::vector<std::string> c;
    c.push_back(std::to_string(880000 + seq));
    c.push_back("INC-" + std::to_string(2021 + day / 336) + "-" + fmt("%06.0f", seq));
    c.push_back(date_of(day));
    c.push_back(fmt("%02.0f", static_cast<double>(r() % 24)) + ":" + fmt("%02.0f", static_cast<double>(r() % 60)));
    c.push_back(date_of(day - static_cast<int>(r() % 3)));
    c.push_back(r() % 3 ? date_of(day + static_cast<int>(r() % 40)) : "");
    c.push_back(status[r() % 6]);
    c.push_back(prio[r() % 4]);
    std::string cat = cats[r() % cats.size()];
    c.push_back(cat);
    // Reuses the first word of the category, so the two columns are correlated. The space is
    // always found, since a category is two words joined by one.
    c.push_back(cat.substr(0, cat.find(' ')) + " - " + p.word());
    c.push_back(districts[r() % districts.size()]);
    c.push_back(std::to_string(100 + r() % 40) + static_cast<char>('A' + r() % 4));
    c.push_back(units[r() % units.size()]);
    c.push_back(officers[r() % officers.size()]);
    double lat = 41.6 + static_cast<double>(r() % 400000) / 1e6, lon = -87.9 + static_cast<double>(r() % 500000) / 1e6;
    // Latitude and longitude are blanked by separate draws, each in about one row of 40, so one
    // can be present without the other.
    c.push_back(r() % 40 ? fmt("%.6f", lat) : "");
    c.push_back(r() % 40 ? fmt("%.6f", lon) : "");
    c.push_back(std::to_string(100 + r() % 9900) + " " + p.word() + (r() % 2 ? " St" : " Ave"));
    c.push_back(fmt("%05.0f", static_cast<double>(60601 + r() % 60)));
    c.push_back(csv_quote(p.sentence(6, 40)));
    c.push_back(r() % 3 ? csv_quote(p.sentence(3, 15)) : "");
    c.push_back(r() % 3 ? std::to_string(16 + r() % 70) : "");
    // Reading [0] of the empty entry is valid and yields the terminator, so that entry falls to
    // the F or U branch with N. About a third of the rows get M.
    c.push_back(yn[r() % 3][0] == 'Y' ? "M" : (r() % 2 ? "F" : "U"));
    c.push_back(r() % 4 ? "" : std::to_string(16 + r() % 50));
    c.push_back(r() % 5 ? "NONE" : (r() % 2 ? "HANDGUN" : "KNIFE"));
    c.push_back(std::to_string(r() % 10 ? 0 : r() % 4));
    c.push_back(r() % 3 ? "" : fmt("%.2f", static_cast<double>(r() % 500000) / 100.0));
    // Fills the four flag columns from arrest_made to repeat_location.
    for (int k = 0; k < 4; ++k) c.push_back(yn[r() % 3]);
    c.push_back(r() % 4 ? "911" : (r() % 2 ? "Walk-in" : "Online"));
    c.push_back(r() % 3 ? "Day" : "Night");
    c.push_back(std::to_string(r() % 90));
    c.push_back(std::to_string(1 + r() % 4));
    c.push_back(r() % 5 ? "" : csv_quote(p.sentence(4, 12)));
    c.push_back(r() % 2 ? officers[r() % officers.size()] : "");
    c.push_back(r() % 2 ? date_of(day + 3) : "");
    c.push_back(date_of(day + static_cast<int>(r() % 50)) + "T" + fmt("%02.0f", static_cast<double>(r() % 24)) +
                ":" + fmt("%02.0f", static_cast<double>(r() % 60)) + ":00");
    // Cells are joined as they are, so one that may hold a comma must have been quoted when it was
    // pushed.
    for (size_t k = 0; k < c.size(); ++k) out += (k ? "," : "") + c[k];
    out += eol;
  }
  return out;
}

// Survey responses: 52 columns, Likert labels, multiple-choice codes,
// free-text answers, timestamps and a few numbers.
inline std::string survey_table(int rows, uint64_t seed) {
  Prose p(seed);
  auto& r = p.rng();
  const char* likert[] = {"Strongly disagree", "Disagree", "Neither agree nor disagree", "Agree", "Strongly agree",
                          ""};
  const char* edu[] = {"High school", "Bachelor's degree", "Master's degree", "Doctorate", "Some college", "Other"};
  const char* country[] = {"United States", "Germany", "India", "Brazil", "United Kingdom", "France", "Canada",
                           "Japan", "Nigeria", "Mexico"};
  std::string out = "response_id,started,finished,duration_s,progress,country,region,age,gender,education,employment,"
                    "income_band";
  // Adds 30 question columns between the 12 leading and 10 closing ones; the answer loop below
  // must run equally often.
  for (int q = 1; q <= 30; ++q) out += ",q" + std::to_string(q);
  out += ",nps,satisfaction,open_best,open_worst,open_other,lang,device,browser,weight,consent";
  out += "\n";
  long t = 1650000000;
  for (int i = 0; i < rows; ++i) {
    t += static_cast<long>(r() % 900);
    std::vector<std::string> c;
    c.push_back("R_" + fmt("%08.0f", static_cast<double>(r() % 100000000)));
    long d = 60 + static_cast<long>(r() % 3000);
    // Splits the offset from the start value into days and seconds of the day, so the clock begins
    // at midnight of date_of(400). An offset of 90061 gives day 1 and 01:01:01, printed as
    // 2022-03-10 01:01:01.
    auto stamp = [&](long s) {
      int day = static_cast<int>((s - 1650000000) / 86400);
      long sec = (s - 1650000000) % 86400;
      return date_of(day + 400) + " " + fmt("%02.0f", static_cast<double>(sec / 3600)) + ":" +
             fmt("%02.0f", static_cast<double>(sec / 60 % 60)) + ":" + fmt("%02.0f", static_cast<double>(sec % 60));
    };
    c.push_back(stamp(t));
    c.push_back(stamp(t + d));
    c.push_back(std::to_string(d));
    c.push_back(r() % 10 ? "100" : std::to_string(r() % 100));
    c.push_back(country[r() % 10]);
    c.push_back(p.word());
    c.push_back(r() % 20 ? std::to_string(18 + r() % 60) : "");
    c.push_back(r() % 2 ? "Female" : (r() % 8 ? "Male" : "Prefer not to say"));
    c.push_back(csv_quote(edu[r() % 6]));
    c.push_back(r() % 3 ? "Employed full-time" : "Student");
    c.push_back(std::to_string(r() % 8 + 1));
    // Drawn once per respondent, so it tilts the whole row. Integer division turns 0 and 1 into no
    // shift and 2 into a shift of one: such rows pick from labels 1 to 4 instead of 0 to 3.
    int bias = static_cast<int>(r() % 3);
    for (int q = 0; q < 30; ++q) c.push_back(likert[std::min<uint64_t>(5, (r() % 4) + static_cast<uint64_t>(bias) / 2)]);
    c.push_back(std::to_string(r() % 11));
    c.push_back(fmt("%.1f", static_cast<double>(r() % 50) / 10.0 + 5.0));
    c.push_back(r() % 3 ? csv_quote(p.sentence(2, 30)) : "");
    c.push_back(r() % 3 ? csv_quote(p.sentence(2, 25)) : "");
    c.push_back(r() % 6 ? "" : csv_quote(p.sentence(1, 10)));
    c.push_back(r() % 5 ? "EN" : "ES");
    c.push_back(r() % 2 ? "Mobile" : "Desktop");
    c.push_back(r() % 3 ? "Chrome" : "Safari");
    c.push_back(fmt("%.4f", 0.5 + static_cast<double>(r() % 10000) / 10000.0));
    c.push_back("TRUE");
    for (size_t k = 0; k < c.size(); ++k) out += (k ? "," : "") + c[k];
    out += "\n";
  }
  return out;
}

// Sensor readings: a narrow, mostly numeric table of many short rows
// (epoch seconds, station code, temperature, humidity, pressure, battery,
// a status word).
inline std::string sensor_table(int rows, uint64_t seed) {
  std::mt19937_64 r(seed);
  // Repeated entries act as weights: eight of the ten are OK.
  const char* status[] = {"OK", "OK", "OK", "OK", "OK", "OK", "OK", "WARN", "LOW_BATT", "OK"};
  std::string out = "ts,station,temp_c,humidity,pressure_hpa,battery_v,status\n";
  long t = 1700000000;
  // Each of the 64 stations keeps its own last values, which later rows change in small steps, so
  // readings of one station stay close together while neighbouring rows differ.
  double temp[64], hum[64];
  for (int s = 0; s < 64; ++s) temp[s] = 15.0 + s % 7, hum[s] = 40.0 + s % 11;
  for (int i = 0; i < rows; ++i) {
    // Steps of 0 to 2 average one per row: timestamps never fall but may repeat, and 1700600000 is
    // expected near row 600000.
    t += static_cast<long>(r() % 3);
    int s = static_cast<int>(r() % 64);
    temp[s] += (static_cast<double>(r() % 21) - 10.0) / 100.0;
    hum[s] += (static_cast<double>(r() % 11) - 5.0) / 10.0;
    out += std::to_string(t) + ",ST" + fmt("%03.0f", s) + "," + fmt("%.2f", temp[s]) + "," + fmt("%.1f", hum[s]) +
           "," + fmt("%.1f", 1000.0 + static_cast<double>(r() % 400) / 10.0) + "," +
           fmt("%.2f", 3.0 + static_cast<double>(r() % 120) / 100.0) + "," + status[r() % 10] + "\n";
  }
  return out;
}

// Tables of the same line count side by side, line i of each joined by
// the delimiter: a table as wide as all of them.
inline std::string side_by_side(const std::vector<std::string>& tables, char delim = ',') {
  // pos[k] is the start of the next unread line in table k.
  std::vector<size_t> pos(tables.size(), 0);
  std::string out;
  for (;;) {
    bool any = false;
    for (size_t k = 0; k < tables.size(); ++k) {
      size_t e = tables[k].find('\n', pos[k]);
      // A table without a further line end adds neither text nor delimiter, so a shorter one would
      // leave later lines with too few columns. Text after the last line end is not copied.
      if (e == std::string::npos) continue;
      if (k) out += delim;
      out.append(tables[k], pos[k], e - pos[k]);
      pos[k] = e + 1;
      any = true;
    }
    // Stops before the line end is added, so the output gets no empty last line.
    if (!any) break;
    out += '\n';
  }
  return out;
}

// Event and record NDJSON with optional keys, nested objects in a few
// shapes and long text values.
inline std::string mixed_ndjson(int lines, uint64_t seed) {
  Prose p(seed);
  auto& r = p.rng();
  const char* level[] = {"info", "warn", "error", "debug"};
  const char* svc[] = {"api", "auth", "billing", "search", "worker", "gateway"};
  std::string out;
  // This start value needs a 64-bit long.
  long t = 1700000000000;
  for (int i = 0; i < lines; ++i) {
    t += static_cast<long>(r() % 5000);
    std::string s = "{\"ts\":" + std::to_string(t) + ",\"level\":\"" + level[r() % 4] + "\",\"service\":\"" +
                    svc[r() % 6] + "\"";
    // Optional keys depend on separate draws but are appended in a fixed order, so lines differ in
    // which keys they have, not in their sequence.
    if (r() % 2) s += ",\"user_id\":" + std::to_string(10000 + r() % 5000);
    if (r() % 3 == 0) s += ",\"latency_ms\":" + fmt("%.3f", static_cast<double>(r() % 100000) / 1000.0);
    // Three messages in four are capped at 12 words, the rest at 60, which gives the lengths a
    // long tail.
    s += ",\"msg\":\"" + p.sentence(3, r() % 4 ? 12 : 60) + "\"";
    if (r() % 4 == 0) s += ",\"tags\":[\"" + p.word() + "\",\"" + p.word() + "\"]";
    if (r() % 5 == 0)
      s += ",\"http\":{\"method\":\"" + std::string(r() % 2 ? "GET" : "POST") + "\",\"status\":" +
           std::to_string(r() % 8 ? 200 : 500) + ",\"path\":\"/v1/" + p.word() + "/" + std::to_string(r() % 1000) +
           "\"}";
    if (r() % 10 == 0) s += ",\"stack\":\"" + p.sentence(20, 80) + "\"";
    s += "}\n";
    out += s;
  }
  return out;
}

// Records of one regular shape (every key present, a long text value).
inline std::string record_ndjson(int lines, uint64_t seed) {
  Prose p(seed);
  auto& r = p.rng();
  std::string out;
  for (int i = 0; i < lines; ++i) {
    // Ids rise by one and seven records in a row share a date: record 20 has id 5020 and day 20 /
    // 7 = 2, so 2021-01-03.
    out += "{\"id\":" + std::to_string(5000 + i) + ",\"date\":\"" + date_of(i / 7) + "\",\"category\":\"" +
           (r() % 2 ? "review" : "question") + "\",\"rating\":" + std::to_string(1 + r() % 5) + ",\"lat\":" +
           fmt("%.5f", 40 + static_cast<double>(r() % 100000) / 1e5) + ",\"title\":\"" + p.sentence(2, 8) +
           "\",\"body\":\"" + p.sentence(10, 90) + "\",\"helpful\":" + (r() % 3 ? "true" : "false") + "}\n";
  }
  return out;
}

}  // namespace kz9_bench
