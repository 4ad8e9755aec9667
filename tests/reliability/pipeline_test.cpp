// The pipeline changes how statements travel, never which: each extraction of the
// real program, run on the demo account set with the pipeline on and off, sends every
// connection the same writes in the same order, the same reads less the exact repeats
// of look-ups answered from memory (those sent ahead together may come before reads
// that precede them unbatched, never after), in fewer requests, and lands the same rows.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/reliability/ledger.h"

namespace reliability {
namespace {

using testsupport::ReadFile;
using testsupport::RunTallyport;
using testsupport::TempDir;

struct Sent {
  long request;
  std::string text;
};
using Log = std::map<std::string, std::vector<Sent>>;  // connection -> statements in order

Log ReadLog(const std::string& path) {
  Log log;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string text = line.substr(b + 1);
    // Generated keys (newid()) differ from run to run.
    for (size_t at = 0; (at = text.find('-', at)) != std::string::npos; ++at)
      if (at >= 8 && at + 28 <= text.size() && text[at + 5] == '-' && text[at + 10] == '-' && text[at + 15] == '-')
        text.replace(at - 8, 36, "<guid>");
    log[line.substr(0, a)].push_back({std::stol(line.substr(a + 1, b - a - 1)), text});
  }
  return log;
}

bool IsRead(const std::string& text) {
  const size_t i = text.find_first_not_of(' ');
  return i != std::string::npos && (text.compare(i, 6, "select") == 0 || text.compare(i, 6, "SELECT") == 0);
}

struct Case {
  const char* name;
  const char* cls;
  bool compat;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PipelineEquivalence : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    demo_ = new TempDir();
    ASSERT_EQ(RunTallyport({"demo", demo_->path(), "--vouchers", "400", "--seed", "11"}).exit_code, 0);
    ASSERT_EQ(RunTallyport({"procedures", "install", "--server", demo_->path(), "--db", "olap"}).exit_code, 0);
  }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }

  // Runs the case on a fresh copy of the demo; returns its request log and its rows.
  std::pair<Log, Rows> Run(const Case& c, bool pipeline) {
    CopyServer(demo_->path(), s_.dir());
    const std::string log = dir_.path() + (pipeline ? "/on.log" : "/off.log");
    auto args = testsupport::ExtractArgs(c.cls, s_, "2006-01-01", "2006-12-31");
    if (c.compat) args.insert(args.begin() + 1, {"--edition", "compat"});
    // The request log is a test hook: the hooked copy of the program holds it.
    auto r = testsupport::RunProgram(testsupport::HookedTallyportBinary(), args,
                                     {{"TALLYPORT_PIPELINE", pipeline ? "on" : "off"}, {"TALLYPORT_EXCHANGE_LOG", log}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const char* target = std::string(c.cls) == "cashvouch" ? "Temp_ETL_GL_CashVouch" : "Temp_Etl_GL_Sum";
    return {ReadLog(log), TableRows(s_, "olap", target)};
  }

  static TempDir* demo_;
  TempDir dir_;
  ShortLink link_{dir_.path()};  // the compatibility edition's procedures take a short server name
  EmbeddedServer s_{link_.path()};
};
TempDir* PipelineEquivalence::demo_ = nullptr;

TEST_P(PipelineEquivalence, SameWritesSameReadsLessRepeatsFewerRequests) {
  const Case& c = GetParam();
  auto [off, off_rows] = Run(c, false);
  auto [on, on_rows] = Run(c, true);
  ASSERT_FALSE(off_rows.empty());
  EXPECT_EQ(on_rows, off_rows);
  ASSERT_EQ(on.size(), off.size());

  // Where the run's procedure calls fall in the unbatched order: an answer given
  // before one is not given again after it.
  std::vector<long> procedure_requests;
  for (const auto& [cn, sent] : off)
    for (const Sent& s : sent)
      if (s.text.rfind("exec ", 0) == 0) procedure_requests.push_back(s.request);

  long requests_off = 0, requests_on = 0;
  for (const auto& [cn, sent_off] : off) {
    SCOPED_TRACE(cn);
    ASSERT_TRUE(on.count(cn));
    const std::vector<Sent>& sent_on = on.at(cn);
    const bool lookups = cn.find("/olap") == std::string::npos;
    std::vector<std::string> other_off, other_on, reads_off, reads_on;
    std::set<std::string> answered;
    size_t procedures_passed = 0;
    for (const Sent& s : sent_off) {
      while (procedures_passed < procedure_requests.size() && procedure_requests[procedures_passed] < s.request) {
        ++procedures_passed;
        answered.clear();
      }
      if (!IsRead(s.text)) other_off.push_back(s.text);
      else if (!lookups || answered.insert(s.text).second) reads_off.push_back(s.text);
    }
    // Reads sent ahead travel together, several in one request, before the reads
    // made between them in the unbatched order: those are compared apart.
    std::map<long, int> reads_in_request;
    for (const Sent& s : sent_on)
      if (IsRead(s.text)) ++reads_in_request[s.request];
    std::set<std::string> ahead;
    for (const Sent& s : sent_on) {
      if (!IsRead(s.text)) other_on.push_back(s.text);
      else {
        reads_on.push_back(s.text);
        if (reads_in_request[s.request] > 1) ahead.insert(s.text);
      }
    }
    EXPECT_EQ(other_on, other_off);
    auto split = [&](const std::vector<std::string>& reads) {
      std::pair<std::vector<std::string>, std::vector<std::string>> alone_and_ahead;
      for (const std::string& r : reads) (ahead.count(r) ? alone_and_ahead.second : alone_and_ahead.first).push_back(r);
      return alone_and_ahead;
    };
    EXPECT_EQ(split(reads_on), split(reads_off));
    // ...and never later than the unbatched run makes them.
    for (size_t i = 0; i < reads_on.size(); ++i) {
      if (!ahead.count(reads_on[i])) continue;
      const auto off_at = std::find(reads_off.begin(), reads_off.end(), reads_on[i]);
      ASSERT_NE(off_at, reads_off.end()) << reads_on[i];
      EXPECT_LE(i, static_cast<size_t>(off_at - reads_off.begin())) << reads_on[i];
    }
    std::set<long> req_off, req_on;
    for (const Sent& s : sent_off) req_off.insert(s.request);
    for (const Sent& s : sent_on) req_on.insert(s.request);
    EXPECT_EQ(req_off.size(), sent_off.size());  // unbatched: one statement a request
    requests_off += static_cast<long>(req_off.size());
    requests_on += static_cast<long>(req_on.size());
  }
  EXPECT_LT(requests_on * 4, requests_off) << requests_on << " requests against " << requests_off;
}

INSTANTIATE_TEST_SUITE_P(Extractions, PipelineEquivalence,
                         ::testing::Values(Case{"CashVouch", "cashvouch", false}, Case{"Summary", "summary", false},
                                           Case{"SummaryCompat", "summary", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace reliability
