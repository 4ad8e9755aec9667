// The reconciliation: reads the ledger (account set and system database) and the
// facts (analysis database) with a few grouped statements each, derives from the
// ledger what the extraction leaves for the range (host/reconcile.h states how),
// and compares the two in memory, key by key. The keys are accounts, days and
// currencies, so memory grows with the calendar and the chart, not with the
// number of voucher lines.
#include "host/reconcile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "com/variant.h"
#include "db/account_set.h"
#include "db/ado.h"
#include "db/existence.h"
#include "db/extraction_connections.h"
#include "db/sqltext.h"
#include "editions/edition.h"
#include "host/extract.h"
#include "host/json.h"

namespace host {
namespace {

using com::Currency;
using com::Variant;

constexpr const char* kSumTable = "Temp_Etl_GL_Sum";
constexpr const char* kCashTable = "Temp_ETL_GL_CashVouch";
constexpr const char* kDebitWord = "借";
constexpr const char* kCreditWord = "贷";
constexpr const char* kInflowWord = "流入";

using Day = long;  // whole days of the COM calendar

Day DayOf(com::DATE d) { return static_cast<Day>(std::floor(d)); }
// Gives the day labels of differences and of the summary line; Json relies on these being ten
// characters long to tell a day from a period label.
std::string DayText(Day d) { return com::FormatDate(static_cast<com::DATE>(d), false, false); }
std::string SqlDay(Day d) { return db::SqlDate(static_cast<com::DATE>(d)); }

// Null and empty columns read as "", zero or false instead of being converted, so a missing amount
// adds nothing to a sum.
std::string Text(const Variant& v) { return v.IsNull() || v.IsEmpty() ? "" : v.ToText(); }
Currency Amount(const Variant& v) { return v.IsNull() || v.IsEmpty() ? Currency{} : v.ToCurrency(); }
bool Flag(const Variant& v) { return !v.IsNull() && !v.IsEmpty() && v.ToBool(); }
// Works on raw ticks; Fixed4 and Value treat 10000 ticks as one unit.
Currency Plus(Currency a, Currency b) { return Currency::FromTicks(a.ticks + b.ticks); }
Currency Minus(Currency a, Currency b) { return Currency::FromTicks(a.ticks - b.ticks); }

// An amount with its four decimals always written, so that both sides line up.
std::string Fixed4(Currency c) {
  // The magnitude is taken in unsigned arithmetic, so the most negative tick count still prints;
  // for example -12345 ticks prints "-1.2345" and 50 ticks prints "0.0050".
  const bool neg = c.ticks < 0;
  const uint64_t a = neg ? 0 - static_cast<uint64_t>(c.ticks) : static_cast<uint64_t>(c.ticks);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%04llu", neg ? "-" : "", static_cast<unsigned long long>(a / 10000),
                static_cast<unsigned long long>(a % 10000));
  return buf;
}

// Runs `sql` on `cn` and hands every row to `row`; the rows stream, and the
// recordset is closed before the next statement goes out on the connection.
template <typename F>
void ForEachRow(db::Connection& cn, const std::string& sql, F&& row) {
  // Each call is one statement on the connection, and statements() counts these round trips.
  auto rs = db::Recordset::Create();
  rs->Open(sql, cn);
  for (; !rs->Eof(); rs->MoveNext()) row(*rs);
  rs->Close();
}

// Lets Facts and CashVouch treat a fact table that is absent as holding no rows, instead of
// failing the statement that reads it.
bool TableExists(db::Connection& cn, const char* table) {
  auto rs = db::Recordset::Create();
  const bool there = db::OpenExistenceTest(*rs, cn, table, false);
  rs->Close();
  return there;
}

// ---------------------------------------------------------------- differences

struct Difference {
  // Reconcile sorts on this field, and "ledger" sorts before "load".
  std::string side;  // "load" (facts against the ledger) or "ledger" (the account set's own)
  std::string kind;  // movement, opening, cumulative, outside, period, balance, carry, cashvouch
  std::string account;
  // Json tells the two forms apart by length: a ten-character day goes out as "day", anything
  // else, such as a seven-character period label, goes out as "period".
  std::string when;  // a day YYYY-MM-DD or a period label YYYY.PP
  std::string currency;
  std::string amount;  // the column or count compared
  std::string found_in, expected_from;
  Currency found, expected;
  // Counts are stored as count times 10000 ticks, so Value's division by 10000 prints 3 rows from
  // 30000 ticks.
  bool count = false;  // a number of rows or lines, not an amount
  std::string note;
};

std::string Value(const Difference& d, Currency c) {
  return d.count ? std::to_string(c.ticks / 10000) : Fixed4(c);
}

// Empty parts are left out; a cash difference with no account and no currency reads, for example,
// "load cashvouch 2024-01-05 lines: facts 4, ledger 2, difference 2".
std::string Line(const Difference& d) {
  std::string s = d.side + " " + d.kind;
  for (const std::string* part : {&d.account, &d.when, &d.currency})
    if (!part->empty()) s += " " + *part;
  s += " " + d.amount + ": " + d.found_in + " " + Value(d, d.found) + ", " + d.expected_from + " " +
       Value(d, d.expected) + ", difference " + Value(d, Minus(d.found, d.expected));
  if (!d.note.empty()) s += " (" + d.note + ")";
  return s;
}

// Unlike the account, which is left out when empty, the currency and the day or period are always
// written, even as empty strings.
std::string Json(const Difference& d) {
  auto num = [&](Currency c) { return d.count ? std::to_string(c.ticks / 10000) : Fixed4(c); };
  std::string s = "{\"side\": " + JsonString(d.side) + ", \"kind\": " + JsonString(d.kind);
  if (!d.account.empty()) s += ", \"account\": " + JsonString(d.account);
  s += std::string(", \"") + (d.when.size() == 10 ? "day" : "period") + "\": " + JsonString(d.when);
  s += ", \"currency\": " + JsonString(d.currency) + ", \"amount\": " + JsonString(d.amount) +
       ", \"found\": " + num(d.found) + ", \"foundIn\": " + JsonString(d.found_in) +
       ", \"expected\": " + num(d.expected) + ", \"expectedFrom\": " + JsonString(d.expected_from) +
       ", \"difference\": " + num(Minus(d.found, d.expected));
  if (!d.note.empty()) s += ", \"note\": " + JsonString(d.note);
  return s + "}";
}

// ---------------------------------------------------------------- the ledger

struct Account {
  // An account without its own postings has leaf false; Openings, Cumulatives and the period check
  // skip such parent accounts.
  bool leaf = false;
  bool debit = false;           // bproperty
  std::string currency_name;    // code.cexch_name
  // Openings and Cumulatives use these two flags to decide whether an account's opening comes from
  // the dimension breakdown or from its gl_accsum row.
  bool standard_dims = false;   // bperson, bcus, bsup, bdept or bitem
  bool user_breakdown = false;  // a bcDefineN other than 4 and 6
};

// The begin and end days are both inclusive, as PeriodOf tests them.
struct Period {
  long long iid;
  Day begin, end;
};

// One gl_accsum row. begin_side and end_side hold the side words that Signed applies to mb and me;
// the _f amounts are the foreign ones.
struct BalanceRow {
  std::string code, currency_name, begin_side, end_side;
  long long period;
  Currency mb, md, mc, me, mb_f, md_f, mc_f, me_f;
};

// The ordering lets Dims be part of a map key. All-empty Dims sort first, and Openings relies on
// that when it calls lower_bound.
struct Dims {
  std::string dept, person, cus, sup, item_class, item;
  auto Tie() const { return std::tie(dept, person, cus, sup, item_class, item); }
  bool operator<(const Dims& o) const { return Tie() < o.Tie(); }
};

Dims DimsOf(db::Recordset& rs) {
  return {Text(rs.Field("cDept_id")),   Text(rs.Field("cPerson_id")),  Text(rs.Field("cCus_id")),
          Text(rs.Field("cSup_id")),    Text(rs.Field("cItem_class")), Text(rs.Field("cItem_id"))};
}

// The six amounts of a fact row, in the table's order, and a row count.
constexpr std::array<const char*, 6> kAmounts = {"mb", "mb_f", "md", "md_f", "mc", "mc_f"};
// Must stay in kAmounts' order: Facts and CompareFacts index the two by the same position, and
// KindOn tests the positions kMb and kMbF.
enum { kMb, kMbF, kMd, kMdF, kMc, kMcF };
// rows is the number of fact rows, or of rows the run is expected to leave; the array holds the
// six amounts in kAmounts order.
struct Sums {
  int64_t rows = 0;
  std::array<Currency, 6> a{};
  void Add(const Sums& o) {
    rows += o.rows;
    for (size_t i = 0; i < a.size(); ++i) a[i] = Plus(a[i], o.a[i]);
  }
};

// currency is a currency code. On the ledger side it comes from CurrencyOfAccount or CurrencyCode;
// on the fact side it comes from the CurrencyID column. The two sides meet only when these agree.
struct Key {
  std::string code;
  Day day;
  std::string currency;
  auto Tie() const { return std::tie(code, day, currency); }
  bool operator<(const Key& o) const { return Tie() < o.Tie(); }
};

// What the run's range comes to, settled as the extraction settles it.
struct Range {
  // start and end are the inclusive days that movement rows are expected for; SettleRange may move
  // them away from the requested begin and end.
  Day start = 0, end = 0;
  bool backfill = false;
  long long start_period = 0;
  Day first_day = 0;                   // of period 1
  std::optional<Day> opening_day;      // current edition backfill: F
  std::optional<Day> cumulative_day;   // when cumulative rows are written
  std::vector<long long> whole_periods;  // inside [start, end]
};

class Reconciler {
 public:
  // Keeps references to the options and to the edition's run settings, so both must outlive the
  // Reconciler; Reconcile's locals do.
  Reconciler(const ReconcileOptions& o, const editions::Edition& ed) : o_(o), run_(ed.summary_run) {}

  // Must run before Summary or CashVouch. The timeouts are lifted on the account-set and fact
  // connections, which carry the grouped statements; the system-database connection keeps its
  // default.
  void Connect() {
    const TargetOptions& t = o_.target;
    key_ = db::CheckedAccountSet(t.acc_db);
    acc_.Open(db::ConnectionString(db::ClassKind::Summary, db::Role::Acc, t.acc_server, t.acc_password, t.acc_db));
    sys_.Open(db::ConnectionString(db::ClassKind::Summary, db::Role::Sys, t.acc_server, t.acc_password, "vxsystem"));
    olap_.Open(
        db::ConnectionString(db::ClassKind::Summary, db::Role::Olap, t.olap_server, t.olap_password, t.olap_db));
    acc_.SetCommandTimeout(0);
    olap_.SetCommandTimeout(0);
  }

  // The order matters. The chart and the periods come before SettleRange, which needs the periods;
  // the balances come before Openings, Cumulatives and CheckLedger, which look them up. Movements
  // fills movement_keys_ and period_vouchers_, which CountMovementRows, CompareFacts and
  // CheckLedger read. Openings fills opening_accounts_, which Cumulatives uses when the run does
  // not step day by day. Facts must come before CountMovementRows, which counts rows only where
  // the amounts disagree.
  void Summary(Day begin, Day end, bool audited) {
    LoadChart();
    LoadPeriods();
    SettleRange(begin, end);
    LoadBalances();
    std::map<Key, Sums> expected;
    Movements(expected, audited);
    if (range_.opening_day) Openings(expected);
    if (range_.cumulative_day) Cumulatives(expected);
    std::map<Key, Sums> facts = Facts();
    CountMovementRows(expected, facts);
    CompareFacts(expected, facts);
    CheckLedger();
  }

  // Loads the chart only if Summary has not already done so. The cash-item directions are keyed by
  // item code, and emplace keeps the first row of a duplicate code.
  void CashVouch(Day begin, Day end) {
    if (!chart_loaded_) LoadChart();
    std::map<std::string, std::string> direction;
    ForEachRow(acc_, "select citemcode,cdirection from fitemss98", [&](db::Recordset& rs) {
      direction.emplace(Text(rs.Field("citemcode")), Text(rs.Field("cdirection")));
    });
    // Per day: the number of lines and the inflow and outflow totals in home currency.
    struct DaySums {
      int64_t lines = 0;
      Currency in, out;
    };
    std::map<Day, DaySums> ledger, facts;
    // Debit not 0 and debit 0 apart: the extraction's rule turns the two differently.
    for (const bool debit_line : {true, false}) {
      ForEachRow(
          acc_,
          "select v.dbill_date as d,c.ccashitem as item,v.ccode as code,count(*) as n,sum(c.md) as md,"
          "sum(c.mc) as mc from gl_cashtable c inner join gl_accvouch v on c.iperiod=v.iperiod and "
          "c.isignseq=v.isignseq and c.ino_id=v.ino_id and c.inid=v.inid where v.dbill_date>='" +
              SqlDay(begin) + "' and v.dbill_date<='" + SqlDay(end) + "' and " +
              (debit_line ? "c.md<>0" : "(c.md=0 or c.md is null)") + " group by v.dbill_date,c.ccashitem,v.ccode",
          [&](db::Recordset& rs) {
            auto dir = direction.find(Text(rs.Field("item")));
            const bool inflow = dir != direction.end() && dir->second == kInflowWord;
            auto acc = accounts_.find(Text(rs.Field("code")));
            const bool debit_account = acc != accounts_.end() && acc->second.debit;
            const Currency md = Amount(rs.Field("md")), mc = Amount(rs.Field("mc"));
            DaySums& d = ledger[DayOf(rs.Field("d").ToDate())];
            // The count arrives as a numeric variant and is read through a double before being
            // cast to an integer.
            d.lines += static_cast<int64_t>(rs.Field("n").ToDouble());
            // A line moves its amount to the other column, sign reversed, when its
            // inflow item's debit-not-0 differs from the account's side, or its
            // other item's equals it; otherwise it stays as staged.
            const bool moves = inflow ? debit_line != debit_account : debit_line == debit_account;
            if (!moves) {
              d.in = Plus(d.in, md);
              d.out = Plus(d.out, mc);
            } else if (inflow) {
              d.in = Minus(d.in, mc);
            } else {
              d.out = Minus(d.out, md);
            }
          });
    }
    // With no fact table, facts stays empty, and every ledger day shows up as lines and amounts
    // missing from the facts.
    if (TableExists(olap_, kCashTable)) {
      ForEachRow(olap_,
                 std::string("select date,count(*) as n,sum(NatInMoney) as i,sum(NatOutMoney) as o from ") +
                     kCashTable + " where date>='" + SqlDay(begin) + "' and date<='" + SqlDay(end) + "' group by date",
                 [&](db::Recordset& rs) {
                   Variant date = rs.Field("date");
                   // Fact rows with a null date belong to no day and are skipped.
                   if (date.IsNull()) return;
                   DaySums& d = facts[DayOf(date.ToDate())];
                   d.lines += static_cast<int64_t>(rs.Field("n").ToDouble());
                   d.in = Plus(d.in, Amount(rs.Field("i")));
                   d.out = Plus(d.out, Amount(rs.Field("o")));
                 });
    }
    // The days are the union of both sides, so a day present only in the facts, or only in the
    // ledger, is still compared.
    std::set<Day> days;
    for (const auto& [d, s] : ledger) days.insert(d);
    for (const auto& [d, s] : facts) days.insert(d);
    for (Day day : days) {
      // The count check avoids operator[] inserting an empty entry for a day that side does not
      // have.
      const DaySums l = ledger.count(day) ? ledger[day] : DaySums{};
      const DaySums f = facts.count(day) ? facts[day] : DaySums{};
      // cash_days_ counts days from either side, while cash_lines_ adds up only the facts' lines.
      ++cash_days_;
      cash_lines_ += f.lines;
      // Every line k times over: what a run repeated over the day leaves.
      std::string note;
      // Example: the ledger has 3 lines with inflow 100.0000, and the facts have 6 lines with
      // inflow 200.0000 and outflows in the same ratio; then k is 2 and the note is set. Requiring
      // more fact lines than ledger lines keeps k at 2 or more.
      if (l.lines > 0 && f.lines > l.lines && f.lines % l.lines == 0) {
        const int64_t k = f.lines / l.lines;
        if (f.in.ticks == l.in.ticks * k && f.out.ticks == l.out.ticks * k)
          note = "every line present " + std::to_string(k) + " times: a repeated run over this day";
      }
      // Equal values add nothing, and the day's note goes with each of its differences.
      auto add = [&](const char* what, Currency found, Currency expected, bool count) {
        if (found == expected) return;
        Difference d{"load", "cashvouch", "", DayText(day), "", what, "facts", "ledger", found, expected, count, note};
        diffs_.push_back(std::move(d));
      };
      // The line counts are scaled to ticks so that they fit in Currency; the count flag makes
      // them print as whole numbers.
      add("lines", Currency::FromTicks(f.lines * 10000), Currency::FromTicks(l.lines * 10000), true);
      add("inflow", f.in, l.in, false);
      add("outflow", f.out, l.out, false);
    }
  }

  const std::vector<Difference>& differences() const { return diffs_; }
  const Range& range() const { return range_; }
  int64_t fact_rows() const { return fact_rows_; }
  int64_t keys() const { return keys_; }
  int64_t cash_days() const { return cash_days_; }
  int64_t cash_lines() const { return cash_lines_; }
  // Statements sent to the three databases: a handful, whatever the size of the data.
  int64_t statements() const {
    return acc_.round_trips().statements + sys_.round_trips().statements + olap_.round_trips().statements;
  }

 private:
  void LoadChart() {
    // Set first, so that CashVouch will not load the chart again after Summary.
    chart_loaded_ = true;
    ForEachRow(acc_,
               "select ccode,bproperty,cexch_name,bend,bperson,bcus,bsup,bdept,bitem,bcDefine1,bcDefine2,bcDefine3,"
               "bcDefine5,bcDefine7,bcDefine8,bcDefine9,bcDefine10,bcDefine11,bcDefine12,bcDefine13,bcDefine14,"
               "bcDefine15,bcDefine16 from code",
               [&](db::Recordset& rs) {
                 Account a;
                 a.leaf = Flag(rs.Field("bend"));
                 a.debit = Flag(rs.Field("bproperty"));
                 a.currency_name = Text(rs.Field("cexch_name"));
                 for (const char* f : {"bperson", "bcus", "bsup", "bdept", "bitem"})
                   a.standard_dims = a.standard_dims || Flag(rs.Field(f));
                 // The indices read here must match the bcDefine columns in the select list: 1 to
                 // 16 without 4 and 6.
                 for (int i = 1; i <= 16; ++i)
                   if (i != 4 && i != 6) a.user_breakdown = a.user_breakdown || Flag(rs.Field("bcDefine" + std::to_string(i)));
                 // The first row of a code answers, as the extraction's look-ups take it.
                 accounts_.emplace(Text(rs.Field("ccode")), a);
               });
    ForEachRow(acc_, "select cexch_name,cexch_code,iotherused from foreigncurrency", [&](db::Recordset& rs) {
      const std::string code = Text(rs.Field("cexch_code"));
      // The home currency is the first currency row whose iotherused is -1, and each currency name
      // keeps the code of its first row.
      if (!home_ && !rs.Field("iotherused").IsNull() && rs.Field("iotherused").ToDouble() == -1) home_ = code;
      currency_codes_.emplace(Text(rs.Field("cexch_name")), code);
    });
    // Read only when the edition's run takes the currency from the account set; when there are
    // several rows, the first one is kept. The account-set number goes in escaped, and the year
    // goes in as it stands.
    if (run_.currency_from_account_set)
      ForEachRow(sys_,
                 "select cCurCode from UA_Account where cacc_id='" + db::SqlText(key_.zt_no) +
                     "' and iyear=" + key_.zt_year,
                 [&](db::Recordset& rs) {
                   if (!account_set_currency_) account_set_currency_ = Text(rs.Field("cCurCode"));
                 });
  }

  // The currency code of a currency name, as the extraction looks it up: an empty
  // name is the home currency; what is not found is the account set's own currency
  // (current edition) or nothing.
  std::string CurrencyCode(const std::string& name) const {
    std::string code;
    if (name.empty()) {
      code = home_.value_or("");
    } else if (auto it = currency_codes_.find(name); it != currency_codes_.end()) {
      code = it->second;
    }
    if (code.empty() && run_.currency_from_account_set) code = account_set_currency_.value_or("");
    return code;
  }
  // A code that is not in the chart gives "" straight away, without the fallback to the account
  // set's currency.
  std::string CurrencyOfAccount(const std::string& code) const {
    auto it = accounts_.find(code);
    return it == accounts_.end() ? "" : CurrencyCode(it->second.currency_name);
  }

  // Sorting by period number puts period 1 first and lets SettleRange's forward scan end on the
  // highest-numbered period that begins on or before the start.
  void LoadPeriods() {
    ForEachRow(sys_,
               "select iid,dbegin,dend from ua_period where cacc_id='" + db::SqlText(key_.zt_no) +
                   "' and iyear=" + key_.zt_year,
               [&](db::Recordset& rs) {
                 periods_.push_back({db::PeriodNumber(rs.Field("iid")), DayOf(rs.Field("dbegin").ToDate()),
                                     DayOf(rs.Field("dend").ToDate())});
               });
    std::sort(periods_.begin(), periods_.end(), [](const Period& a, const Period& b) { return a.iid < b.iid; });
  }

  // Linear scans, because a year holds only a few periods; both return null when nothing matches.
  const Period* PeriodNumbered(long long iid) const {
    for (const Period& p : periods_)
      if (p.iid == iid) return &p;
    return nullptr;
  }
  const Period* PeriodOf(Day d) const {
    for (const Period& p : periods_)
      if (p.begin <= d && d <= p.end) return &p;
    return nullptr;
  }
  // For example, year "2024" and period 3 give "2024.03", the seven-character form that Json
  // labels as a period.
  std::string Label(const Period& p) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s.%02lld", key_.zt_year.c_str(), p.iid);
    return buf;
  }

  // Only the first dGLStartDate row counts; a missing or unparsable value stops the reconciliation
  // with an error.
  void SettleRange(Day begin, Day end) {
    std::optional<Day> ledger_start;
    ForEachRow(acc_, "select cValue from accinformation where cSysid='GL' and cName='dGLStartDate'",
               [&](db::Recordset& rs) {
                 if (ledger_start) return;
                 auto d = com::ParseDateText(Text(rs.Field("cValue")));
                 if (!d) throw std::runtime_error("accinformation's dGLStartDate is not a date");
                 ledger_start = DayOf(*d);
               });
    if (!ledger_start)
      throw std::runtime_error("accinformation holds no dGLStartDate: the account set's ledger was never started");
    Range r;
    r.end = end;
    // When the ledger starts on or after begin, the run is a backfill that starts on the ledger's
    // first day. For example, begin 100, end 110 and ledger start 150 give start 150 and end 150.
    // An end on the start day itself is moved only when end_on_start_day_moves is off.
    if (*ledger_start >= begin) {
      if (run_.end_on_start_day_moves ? end <= *ledger_start : end < *ledger_start) r.end = *ledger_start;
      r.backfill = true;
      r.start = *ledger_start;
    } else {
      r.start = begin;
    }
    // Takes the highest-numbered period that begins on or before the start. Without it, or without
    // a period 1, the range cannot be settled and an error is thrown.
    const Period* start_period = nullptr;
    for (const Period& p : periods_)
      if (p.begin <= r.start) start_period = &p;
    const Period* first = PeriodNumbered(1);
    if (start_period == nullptr || first == nullptr)
      throw std::runtime_error("account set " + key_.zt_no + " has no fiscal period of " + key_.zt_year +
                               " starting on or before " + DayText(r.start) + " (the extraction fails on this range)");
    r.start_period = start_period->iid;
    r.first_day = first->begin;
    // A start before period 1's first day, or on it as well unless first_day_backfills is set, is
    // not treated as a backfill.
    if (run_.first_day_backfills ? r.start < r.first_day : r.start <= r.first_day) r.backfill = false;
    // Without day-by-day steps, a backfill leaves openings on period 1's first day. It leaves
    // cumulative rows only when the ledger starts after period 1: on the last day of the period
    // before the start period, or on the start period's first day when the start period is 1. When
    // that earlier period is not in ua_period, there are no cumulative rows.
    if (!run_.day_by_day_steps) {
      if (r.backfill) r.opening_day = r.first_day;
      const Period* ledger_start_period = PeriodOf(*ledger_start);
      if (r.backfill && ledger_start_period != nullptr && ledger_start_period->iid > 1) {
        const Period* before = PeriodNumbered(r.start_period - 1);
        r.cumulative_day = r.start_period > 1 ? (before ? std::optional<Day>(before->end) : std::nullopt)
                                              : std::optional<Day>(start_period->begin);
      }
    } else if (r.backfill && r.start_period > 1 && r.start == start_period->begin) {
      // The compatibility edition's cumulative rows follow its openings of the start
      // period's first day, which exist only when the run starts on that day.
      if (const Period* before = PeriodNumbered(r.start_period - 1)) r.cumulative_day = before->end;
    }
    // Only periods that lie entirely inside [start, end] are checked against gl_accsum in
    // CheckLedger.
    for (const Period& p : periods_)
      if (p.begin >= r.start && p.end <= r.end) r.whole_periods.push_back(p.iid);
    range_ = r;
  }

  void LoadBalances() {
    ForEachRow(acc_,
               "select ccode,cexch_name,iperiod,cbegind_c,mb,md,mc,cendd_c,me,mb_f,md_f,mc_f,me_f from gl_accsum",
               [&](db::Recordset& rs) {
                 balances_.push_back({Text(rs.Field("ccode")), Text(rs.Field("cexch_name")),
                                      Text(rs.Field("cbegind_c")), Text(rs.Field("cendd_c")),
                                      db::PeriodNumber(rs.Field("iperiod")), Amount(rs.Field("mb")),
                                      Amount(rs.Field("md")), Amount(rs.Field("mc")), Amount(rs.Field("me")),
                                      Amount(rs.Field("mb_f")), Amount(rs.Field("md_f")), Amount(rs.Field("mc_f")),
                                      Amount(rs.Field("me_f"))});
               });
    // The first row of an account and period answers, as the extraction's look-ups take it.
    for (size_t i = 0; i < balances_.size(); ++i) first_balance_.emplace(std::make_pair(balances_[i].code, balances_[i].period), i);
  }

  // Returns a pointer into balances_, which stays valid because nothing is added to balances_
  // after LoadBalances.
  const BalanceRow* FirstBalance(const std::string& code, long long period) const {
    auto it = first_balance_.find({code, period});
    return it == first_balance_.end() ? nullptr : &balances_[it->second];
  }

  // A stored balance towards the account's own side: negative when its side word
  // is the other side's.
  Currency Signed(bool debit_account, const std::string& side, Currency amount) const {
    // Example: on a debit account, the kCreditWord side with 500 gives -500. Any other word,
    // including an empty one, keeps the amount as stored.
    return side == (debit_account ? kCreditWord : kDebitWord) ? -amount : amount;
  }

  // The vouchers of [from, to] by account, currency name and day, and with `dims` by
  // the dimensions too, as the extraction groups them; `row` gets the account, the
  // day and the group's sums (foreign only with a currency name).
  template <typename F>
  void VoucherGroups(Day from, Day to, bool audited, bool dims, F&& row) {
    const std::string columns =
        std::string("ccode,cexch_name,dbill_date") + (dims ? ",cdept_id,cperson_id,ccus_id,csup_id,citem_id,citem_class" : "");
    ForEachRow(acc_,
               "select " + columns + ",sum(md) as md,sum(mc) as mc,sum(md_f) as md_f,sum(mc_f) as mc_f from gl_accvouch "
               "where dbill_date>='" + SqlDay(from) + "' and dbill_date<='" + SqlDay(to) + "' and " +
                   (audited ? "ccheck <> '' and ccheck is not null" : "ibook=1") +
                   " and (iflag is null or iflag=2) and iperiod>=1 and iperiod<=12 group by " + columns,
               [&](db::Recordset& rs) {
                 Sums s;
                 s.a[kMd] = Amount(rs.Field("md"));
                 s.a[kMc] = Amount(rs.Field("mc"));
                 if (!Text(rs.Field("cexch_name")).empty()) {
                   s.a[kMdF] = Amount(rs.Field("md_f"));
                   s.a[kMcF] = Amount(rs.Field("mc_f"));
                 }
                 row(Text(rs.Field("ccode")), DayOf(rs.Field("dbill_date").ToDate()), s);
               });
  }

  // Only the four movement amounts count; openings and rows are ignored.
  static bool AllZero(const Sums& s) {
    return s.a[kMd].IsZero() && s.a[kMc].IsZero() && s.a[kMdF].IsZero() && s.a[kMcF].IsZero();
  }

  // The movement amounts per key; the rows are counted later, where needed.
  void Movements(std::map<Key, Sums>& expected, bool audited) {
    // The audited scope applies only when the edition reads the voucher scope. Otherwise the
    // booked vouchers are read, and they also feed the period totals.
    scope_audited_ = audited && run_.reads_voucher_scope;
    auto by_period = [&](const std::string& code, Day day, const Sums& s) {
      if (const Period* p = PeriodOf(day)) period_vouchers_[{code, p->iid}].Add(s);
    };
    VoucherGroups(range_.start, range_.end, scope_audited_, false, [&](const std::string& code, Day day, Sums s) {
      // Zero groups still count towards the period totals, but they create no expected key,
      // because they leave no movement row.
      if (!scope_audited_) by_period(code, day, s);
      if (AllZero(s)) return;
      const Key key{code, day, CurrencyOfAccount(code)};
      expected[key].Add(s);
      movement_keys_.insert(key);
    });
    // The period balances carry the posted vouchers, whatever the facts were read from.
    if (scope_audited_ && !range_.whole_periods.empty())
      VoucherGroups(range_.start, range_.end, false, false, by_period);
  }

  // Movement rows are one per group of dimensions. Grouping by the dimensions is the
  // costliest statement of all, so the rows are counted only over the days where the
  // amounts disagree, to name a doubled or missing row there.
  void CountMovementRows(std::map<Key, Sums>& expected, const std::map<Key, Sums>& facts) {
    // Finds the first and last day on which a movement key's amounts differ from the facts. Row
    // counts are not compared in this search. Every key in movement_keys_ was inserted into
    // expected in Movements, so e is always found.
    std::optional<Day> first, last;
    for (const Key& k : movement_keys_) {
      auto e = expected.find(k);
      auto f = facts.find(k);
      const Sums got = f == facts.end() ? Sums{} : f->second;
      if (got.a == e->second.a) continue;
      first = first ? std::min(*first, k.day) : k.day;
      last = last ? std::max(*last, k.day) : k.day;
    }
    if (!first) return;
    // Every nonzero dimension group in the span adds one expected row, including on keys that
    // agree. For example, mismatches on days 105 and 112 cause rows to be counted over 105..112.
    VoucherGroups(*first, *last, scope_audited_, true, [&](const std::string& code, Day day, const Sums& s) {
      if (!AllZero(s)) ++expected[{code, day, CurrencyOfAccount(code)}].rows;
    });
    // CompareFacts compares the rows of movement keys only inside this span.
    counted_ = {*first, *last};
  }

  void Openings(std::map<Key, Sums>& expected) {
    // Period-1 openings from the dimension breakdown, summed per account and per dimension group.
    std::map<std::pair<std::string, Dims>, Sums> multi;
    ForEachRow(acc_,
               "select ccode,cDept_id,cPerson_id,cCus_id,cSup_id,cItem_Class,cItem_id,mb,mb_f from GL_AccMultiAss "
               "where iperiod=1",
               [&](db::Recordset& rs) {
                 Sums& s = multi[{Text(rs.Field("ccode")), DimsOf(rs)}];
                 s.a[kMb] = Plus(s.a[kMb], Amount(rs.Field("mb")));
                 s.a[kMbF] = Plus(s.a[kMbF], Amount(rs.Field("mb_f")));
               });
    const Day day = *range_.opening_day;
    for (const auto& [code, a] : accounts_) {
      if (!a.leaf) continue;
      const std::string currency = CurrencyOfAccount(code);
      Sums total;
      if (a.standard_dims || a.user_breakdown) {
        // Each dimension group of the account is one opening row. The lower_bound at all-empty
        // Dims starts at the account's first group, because empty strings sort first.
        for (auto it = multi.lower_bound({code, Dims{}}); it != multi.end() && it->first.first == code; ++it) {
          Sums s = it->second;
          s.rows = 1;
          total.Add(s);
        }
        // The breakdown must add up to the account's own opening balance.
        if (const BalanceRow* b = FirstBalance(code, 1); b != nullptr && total.rows > 0) {
          const Currency mb = Signed(a.debit, b->begin_side, b->mb), mb_f = Signed(a.debit, b->begin_side, b->mb_f);
          const std::string when = PeriodNumbered(1) ? Label(*PeriodNumbered(1)) : "";
          if (!(total.a[kMb] == mb))
            LedgerDiff("opening", code, when, currency, "mb", "GL_AccMultiAss", total.a[kMb], "gl_accsum", mb);
          if (!(total.a[kMbF] == mb_f))
            LedgerDiff("opening", code, when, currency, "mb_f", "GL_AccMultiAss", total.a[kMbF], "gl_accsum", mb_f);
        }
      } else if (const BalanceRow* b = FirstBalance(code, 1)) {
        total.rows = 1;
        total.a[kMb] = Signed(a.debit, b->begin_side, b->mb);
        total.a[kMbF] = Signed(a.debit, b->begin_side, b->mb_f);
      }
      // Accounts with no breakdown rows, or no gl_accsum row, expect no opening row, and
      // Cumulatives does not consider them either.
      if (total.rows == 0) continue;
      opening_accounts_.insert(code);
      expected[{code, day, currency}].Add(total);
    }
  }

  void Cumulatives(std::map<Key, Sums>& expected) {
    const Day day = *range_.cumulative_day;
    std::set<std::string> accounts;
    // Without day-by-day steps, cumulative rows go to the accounts that got an opening row. With
    // them, they go to leaf accounts that have an opening of the start period: from gl_accass for
    // dimension accounts, otherwise from gl_accsum.
    if (!run_.day_by_day_steps) {
      accounts = opening_accounts_;
    } else {
      // Accounts with an opening row of the start period (gl_accass by dimensions,
      // else gl_accsum).
      std::set<std::string> by_dims;
      ForEachRow(acc_, "select ccode from gl_accass where iperiod=" + std::to_string(range_.start_period),
                 [&](db::Recordset& rs) { by_dims.insert(Text(rs.Field("ccode"))); });
      for (const auto& [code, a] : accounts_) {
        if (!a.leaf) continue;
        if (a.standard_dims ? by_dims.count(code) > 0 : FirstBalance(code, range_.start_period) != nullptr)
          accounts.insert(code);
      }
    }
    std::map<std::string, std::vector<std::pair<std::string, Sums>>> multi;  // code -> (currency name, sums)
    // The period-1 cumulative amounts of the breakdown, one row per dimension group, each keyed by
    // its own currency name.
    if (!run_.day_by_day_steps) {
      ForEachRow(acc_,
                 "select ccode,cexch_name,cdept_id,cperson_id,ccus_id,csup_id,citem_class,citem_id,sum(addmd) as addmd,"
                 "sum(addmd_f) as addmd_f,sum(addmc) as addmc,sum(addmc_f) as addmc_f from gl_accmultiass where "
                 "iperiod=1 group by ccode,cexch_name,cdept_id,cperson_id,ccus_id,csup_id,citem_class,citem_id",
                 [&](db::Recordset& rs) {
                   Sums s;
                   s.rows = 1;
                   s.a[kMd] = Amount(rs.Field("addmd"));
                   s.a[kMdF] = Amount(rs.Field("addmd_f"));
                   s.a[kMc] = Amount(rs.Field("addmc"));
                   s.a[kMcF] = Amount(rs.Field("addmc_f"));
                   multi[Text(rs.Field("ccode"))].emplace_back(Text(rs.Field("cexch_name")), s);
                 });
    }
    for (const std::string& code : accounts) {
      auto acc = accounts_.find(code);
      // Dimension accounts take one row per breakdown group. All other accounts take one row of
      // gl_accsum's period-1 md and mc, as stored and without any side sign, and only when that
      // row exists.
      if (!run_.day_by_day_steps && acc != accounts_.end() && acc->second.standard_dims) {
        for (const auto& [name, s] : multi[code]) expected[{code, day, CurrencyCode(name)}].Add(s);
      } else if (const BalanceRow* b = FirstBalance(code, 1)) {
        Sums s;
        s.rows = 1;
        s.a[kMd] = b->md;
        s.a[kMdF] = b->md_f;
        s.a[kMc] = b->mc;
        s.a[kMcF] = b->mc_f;
        expected[{code, day, CurrencyCode(b->currency_name)}].Add(s);
      }
    }
  }

  std::map<Key, Sums> Facts() {
    std::map<Key, Sums> facts;
    // With no fact table the result is empty, and every expected key shows as "no fact row".
    if (!TableExists(olap_, kSumTable)) return facts;
    std::string where = "date<='" + SqlDay(range_.end) + "'";
    // A backfill whose edition clears everything up to the end compares every fact day up to the
    // end. Otherwise only [start, end] is compared, plus the cumulative day when it falls before
    // the start. For example, start 150 and cumulative day 149 give "(date>=150 and date<=end) or
    // date=149".
    if (!(range_.backfill && run_.backfill_clears_up_to_end)) {
      where = "date>='" + SqlDay(range_.start) + "' and " + where;
      if (range_.cumulative_day && *range_.cumulative_day < range_.start)
        where = "(" + where + ") or date='" + SqlDay(*range_.cumulative_day) + "'";
    }
    ForEachRow(olap_,
               std::string("select code_no,date,CurrencyID,count(*) as n,sum(mb) as mb,sum(mb_f) as mb_f,"
                           "sum(md) as md,sum(md_f) as md_f,sum(mc) as mc,sum(mc_f) as mc_f from ") +
                   kSumTable + " where " + where + " group by code_no,date,CurrencyID",
               [&](db::Recordset& rs) {
                 Sums s;
                 // n is the number of fact rows in the group; fact_rows_ adds up these counts for
                 // the summary line.
                 s.rows = static_cast<int64_t>(rs.Field("n").ToDouble());
                 for (size_t i = 0; i < kAmounts.size(); ++i) s.a[i] = Amount(rs.Field(kAmounts[i]));
                 fact_rows_ += s.rows;
                 facts[{Text(rs.Field("code_no")), DayOf(rs.Field("date").ToDate()), Text(rs.Field("CurrencyID"))}]
                     .Add(s);
               });
    return facts;
  }

  // The kind of row the run leaves on a day.
  std::string KindOn(Day day, size_t amount) const {
    // The cumulative day wins. On the opening day, mb and mb_f are labelled opening, and so are
    // the other columns when the day lies outside the movement range. Any other day inside [start,
    // end] is a movement, and anything else is outside.
    const bool opening = range_.opening_day && day == *range_.opening_day;
    const bool movement = day >= range_.start && day <= range_.end;
    if (range_.cumulative_day && day == *range_.cumulative_day) return "cumulative";
    if (opening && (amount == kMb || amount == kMbF || !movement)) return "opening";
    return movement ? "movement" : "outside";
  }

  void CompareFacts(const std::map<Key, Sums>& expected, const std::map<Key, Sums>& facts) {
    // Keys come from both sides, so rows that exist only in the facts are reported as well as
    // missing ones.
    std::set<Key> keys;
    for (const auto& [k, s] : expected) keys.insert(k);
    for (const auto& [k, s] : facts) keys.insert(k);
    keys_ = static_cast<int64_t>(keys.size());
    static const Sums kNone;
    for (const Key& k : keys) {
      auto e = expected.find(k);
      auto f = facts.find(k);
      const Sums& want = e == expected.end() ? kNone : e->second;
      const Sums& got = f == facts.end() ? kNone : f->second;
      // A movement key's rows are known only where they were counted.
      const bool rows_known =
          !movement_keys_.count(k) || (counted_ && counted_->first <= k.day && k.day <= counted_->second);
      std::string note;
      // The first rule that matches sets the note, and the same note goes with the row difference
      // and with each amount difference of the key.
      if (got.rows == 0) note = "no fact row";
      else if (!rows_known) note = "";
      else if (want.rows == 0) note = "no ledger row for this key";
      else if (got.rows > want.rows) note = std::to_string(got.rows - want.rows) + " fact row(s) more than the ledger's";
      else if (got.rows < want.rows) note = std::to_string(want.rows - got.rows) + " fact row(s) missing";
      if (rows_known && got.rows != want.rows)
        diffs_.push_back({"load", KindOn(k.day, kMd), k.code, DayText(k.day), k.currency, "rows", "facts", "ledger",
                          Currency::FromTicks(got.rows * 10000), Currency::FromTicks(want.rows * 10000), true, note});
      // Amounts are always compared, whether or not the rows were known.
      for (size_t i = 0; i < kAmounts.size(); ++i)
        if (!(got.a[i] == want.a[i]))
          diffs_.push_back({"load", KindOn(k.day, i), k.code, DayText(k.day), k.currency, kAmounts[i], "facts",
                            "ledger", got.a[i], want.a[i], false, note});
    }
  }

  void LedgerDiff(const std::string& kind, const std::string& code, const std::string& when,
                  const std::string& currency, const std::string& amount, const std::string& found_in,
                  Currency found, const std::string& expected_from, Currency expected) {
    // Ledger differences carry no note and are never counts.
    diffs_.push_back({"ledger", kind, code, when, currency, amount, found_in, expected_from, found, expected, false, ""});
  }

  void CheckLedger() {
    // Period balances per account and period, summed over their rows.
    struct PeriodBalance {
      Currency mb, md, mc, me, mb_f, md_f, mc_f, me_f;
    };
    std::map<std::pair<std::string, long long>, PeriodBalance> sums;
    // An account and period can have several gl_accsum rows, for example one per currency name,
    // and they are summed. Openings and closings are signed to the account's side, and movements
    // are taken as stored. An account missing from the chart is treated as a credit account here.
    for (const BalanceRow& b : balances_) {
      auto acc = accounts_.find(b.code);
      const bool debit = acc != accounts_.end() && acc->second.debit;
      PeriodBalance& p = sums[{b.code, b.period}];
      p.mb = Plus(p.mb, Signed(debit, b.begin_side, b.mb));
      p.mb_f = Plus(p.mb_f, Signed(debit, b.begin_side, b.mb_f));
      p.me = Plus(p.me, Signed(debit, b.end_side, b.me));
      p.me_f = Plus(p.me_f, Signed(debit, b.end_side, b.me_f));
      p.md = Plus(p.md, b.md);
      p.mc = Plus(p.mc, b.mc);
      p.md_f = Plus(p.md_f, b.md_f);
      p.mc_f = Plus(p.mc_f, b.mc_f);
    }
    // Whole periods: the period's movement against its posted vouchers.
    for (long long iid : range_.whole_periods) {
      std::set<std::string> codes;
      for (const auto& [k, p] : sums)
        if (k.second == iid) codes.insert(k.first);
      for (const auto& [k, s] : period_vouchers_)
        if (k.second == iid) codes.insert(k.first);
      const std::string label = Label(*PeriodNumbered(iid));
      for (const std::string& code : codes) {
        auto acc = accounts_.find(code);
        if (acc != accounts_.end() && !acc->second.leaf) continue;  // parents carry no vouchers of their own
        auto p = sums.find({code, iid});
        auto v = period_vouchers_.find({code, iid});
        const PeriodBalance pb = p == sums.end() ? PeriodBalance{} : p->second;
        const Sums vs = v == period_vouchers_.end() ? Sums{} : v->second;
        const std::string currency = CurrencyOfAccount(code);
        const std::pair<const char*, std::pair<Currency, Currency>> pairs[] = {
            {"md", {pb.md, vs.a[kMd]}}, {"md_f", {pb.md_f, vs.a[kMdF]}},
            {"mc", {pb.mc, vs.a[kMc]}}, {"mc_f", {pb.mc_f, vs.a[kMcF]}}};
        for (const auto& [name, v2] : pairs)
          if (!(v2.first == v2.second))
            LedgerDiff("period", code, label, currency, name, "gl_accsum", v2.first, "vouchers", v2.second);
      }
    }
    // The running balance from the start period to the end period.
    const Period* last = PeriodOf(range_.end);
    // Runs from the start period to the period of the range's end, or only the start period when
    // the end falls in no period.
    const long long to = last ? last->iid : range_.start_period;
    for (const auto& [k, p] : sums) {
      const auto& [code, iid] = k;
      // Codes that are not in the chart are skipped in this check.
      if (iid < range_.start_period || iid > to) continue;
      auto acc = accounts_.find(code);
      if (acc == accounts_.end()) continue;
      const bool debit = acc->second.debit;
      const std::string currency = CurrencyOfAccount(code);
      const Period* period = PeriodNumbered(iid);
      const std::string label = period ? Label(*period) : std::to_string(iid);
      // Example: a debit account with mb 100, md 30 and mc 10 should close at 120. A credit
      // account with the same figures should close at 100 + (10 - 30) = 80.
      const Currency net = debit ? Minus(p.md, p.mc) : Minus(p.mc, p.md);
      const Currency net_f = debit ? Minus(p.md_f, p.mc_f) : Minus(p.mc_f, p.md_f);
      if (!(p.me == Plus(p.mb, net)))
        LedgerDiff("balance", code, label, currency, "me", "gl_accsum closing", p.me, "opening and movement",
                   Plus(p.mb, net));
      if (!(p.me_f == Plus(p.mb_f, net_f)))
        LedgerDiff("balance", code, label, currency, "me_f", "gl_accsum closing", p.me_f, "opening and movement",
                   Plus(p.mb_f, net_f));
      // The start period's opening is not carried from anywhere, and a period whose previous
      // period has no balance rows is skipped.
      if (iid > range_.start_period) {
        auto prev = sums.find({code, iid - 1});
        if (prev == sums.end()) continue;
        if (!(p.mb == prev->second.me))
          LedgerDiff("carry", code, label, currency, "mb", "gl_accsum opening", p.mb, "previous closing",
                     prev->second.me);
        if (!(p.mb_f == prev->second.me_f))
          LedgerDiff("carry", code, label, currency, "mb_f", "gl_accsum opening", p.mb_f, "previous closing",
                     prev->second.me_f);
      }
    }
  }

  const ReconcileOptions& o_;
  // Points into the Edition passed to the constructor.
  const editions::Edition::SummaryRun& run_;
  db::AccountSetKey key_;
  // The account set, the system database (periods and the account set's currency), and the fact
  // database, in that order.
  db::Connection acc_, sys_, olap_;
  bool chart_loaded_ = false;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> currency_codes_;
  std::optional<std::string> home_, account_set_currency_;
  std::vector<Period> periods_;
  std::vector<BalanceRow> balances_;
  // Maps each account and period to the index of its first row in balances_.
  std::map<std::pair<std::string, long long>, size_t> first_balance_;
  Range range_;
  // Voucher movement per account and period over the range's days; CheckLedger reads only the
  // whole periods.
  std::map<std::pair<std::string, long long>, Sums> period_vouchers_;
  std::set<std::string> opening_accounts_;
  std::set<Key> movement_keys_;                // keys with movement rows
  // Empty when every movement key agreed on its amounts, and then no movement rows are compared.
  std::optional<std::pair<Day, Day>> counted_;  // the days whose movement rows were counted
  bool scope_audited_ = false;
  std::vector<Difference> diffs_;
  int64_t fact_rows_ = 0, keys_ = 0, cash_days_ = 0, cash_lines_ = 0;
};

// Throws a usage error naming the option. It is called before Reconcile's try block, so the error
// goes to Reconcile's caller.
Day ParseDay(const std::string& option, const std::string& text) {
  auto d = com::ParseDateText(text);
  if (!d) throw UsageError{option + " " + text + " is not a date (YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD)"};
  return DayOf(*d);
}

}  // namespace

int Reconcile(const ReconcileOptions& o, JsonReply& reply) {
  // The inputs are recorded first, so they are in the reply even when parsing or the run fails.
  reply.InputTarget(o.target, true);
  reply.Input("scope", o.scope);
  reply.Input("what", o.what);
  const Day begin = ParseDay("--begin", o.target.begin);
  const Day end = ParseDay("--end", o.target.end);
  if (end < begin) throw UsageError{"--end " + o.target.end + " is before --begin " + o.target.begin};
  // The component trims the scope it reads; "1" is the audited vouchers.
  std::string scope = ScopeValue(o.scope);
  // Trims blanks on both sides; a scope of only blanks becomes empty and is not treated as
  // audited.
  scope.erase(0, scope.find_first_not_of(" \t"));
  scope.erase(scope.find_last_not_of(" \t") + 1);
  const bool audited = scope == "1";
  // The edition decides every run_ setting, which in turn decides how the range, the currencies
  // and the expected rows are settled.
  const editions::Edition& ed = o.target.compat() ? editions::CompatEdition() : editions::CurrentEdition();
  Reconciler r(o, ed);
  // "cashvouch" runs only the cash check, "summary" runs only the summary, and any other value
  // runs both.
  const bool summary = o.what != "cashvouch", cashvouch = o.what != "summary";
  try {
    r.Connect();
    if (summary) r.Summary(begin, end, audited);
    if (cashvouch) r.CashVouch(begin, end);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tallyport reconcile: %s\n", e.what());
    if (o.json) reply.Member("error", JsonString(e.what()));
    return kExitReconcileFailed;
  }

  std::vector<Difference> diffs = r.differences();
  // The account set's own differences first, then the load's, by account and day.
  std::stable_sort(diffs.begin(), diffs.end(), [](const Difference& a, const Difference& b) {
    return std::tie(a.side, a.account, a.when) < std::tie(b.side, b.account, b.when);
  });
  int64_t load = 0, ledger = 0;
  for (const Difference& d : diffs) (d.side == "load" ? load : ledger)++;
  // Agreement needs no difference of either side.
  const bool agrees = diffs.empty();

  std::string what;
  if (summary) {
    const Range& range = r.range();
    what += "summary " + DayText(range.start) + ".." + DayText(range.end) + (range.backfill ? " (backfill)" : "") +
            ": " + std::to_string(r.fact_rows()) + " fact rows on " + std::to_string(r.keys()) + " keys, " +
            std::to_string(range.whole_periods.size()) + " whole periods against gl_accsum";
  }
  if (cashvouch) {
    what += std::string(summary ? "; " : "") + "cashvouch " + DayText(begin) + ".." + DayText(end) + ": " +
            std::to_string(r.cash_lines()) + " lines on " + std::to_string(r.cash_days()) + " days";
  }
  // For example: "1 load difference, 3 ledger differences".
  const std::string verdict = agrees ? "agrees"
                                     : std::to_string(load) + " load difference" + (load == 1 ? "" : "s") + ", " +
                                           std::to_string(ledger) + " ledger difference" + (ledger == 1 ? "" : "s");
  if (o.json) {
    std::string list = "[";
    // Each difference becomes one JSON object, in the sorted order.
    for (size_t i = 0; i < diffs.size(); ++i) list += (i ? ", " : "") + Json(diffs[i]);
    reply.Member("agrees", agrees ? "true" : "false");
    reply.Member("loadDifferences", std::to_string(load));
    reply.Member("ledgerDifferences", std::to_string(ledger));
    reply.Member("checked", JsonString(what));
    reply.Member("statements", std::to_string(r.statements()));
    reply.Member("differences", list + "]");
  } else {
    for (const Difference& d : diffs) std::printf("%s\n", Line(d).c_str());
    std::printf("reconcile %s %s: %s (%s)\n", o.target.acc_db.c_str(), o.target.edition.c_str(), verdict.c_str(),
                what.c_str());
  }
  // The exit code tells agreement apart from differences; failures have already returned above.
  return agrees ? kExitAgrees : kExitDifferences;
}

}  // namespace host
