// One extraction run, and what the program tells a person and a scheduler about it.
#include "host/extract.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "com/comptr.h"
#include "com/error.h"
#include "com/registry.h"
#include "com/variant.h"
#include "db/account_set.h"
#include "db/admin.h"
#include "db/ado.h"
#include "db/existence.h"
#include "db/extraction_connections.h"
#include "db/sqltext.h"
#include "editions/edition.h"
#include "host/json.h"
#include "host/run_report.h"
#include "host/runs.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace host {
namespace {

constexpr const char* kCashVouchTable = "Temp_ETL_GL_CashVouch";

// Control characters would break a one-line header.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

// Creates the class by ProgID when the registry holds it for this edition's library
// (both editions register the same ProgIDs and CashVouch's CLSID, so the library
// decides), else from the library beside the program.
com::ComPtr<com::IDispatch> CreateObject(const std::string& cls, bool compat) {
  const auto& edition = compat ? editions::CompatEdition() : editions::CurrentEdition();
  const com::GUID clsid = cls == "cashvouch" ? editions::kCashVouchClsid : edition.summary_clsid;
  std::string progid = cls == "cashvouch" ? "Tallyport.CashVouch" : "Tallyport.Summary";
  std::string library = LibraryPath(compat);
  com::ComPtr<com::IDispatch> obj;
  com::HRESULT hr = com::E_FAIL;
  auto entry = com::Registry::FindProgId(progid);
  namespace fs = std::filesystem;
  if (entry && entry->clsid == clsid &&
      fs::path(entry->server_path).filename() == fs::path(library).filename())
    hr = com::CoCreateInstance(clsid, nullptr, com::IID_IDispatch, obj.PutVoid());
  if (com::Failed(hr)) hr = com::CreateFromLibrary(library, clsid, com::IID_IDispatch, obj.PutVoid());
  if (com::Failed(hr)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    throw std::runtime_error("cannot create " + progid + " (" + buf + ")");
  }
  return obj;
}

#ifndef _WIN32
// The run report's file, unlinked as soon as it is made: the component writes it
// by the name /proc/self/fd/N and the host reads it back through the descriptor, so
// a run killed midway leaves nothing in the temporary directory. -1 when there is
// no such file; the report is advisory.
int TempReportFile() {
  const auto base = platform::GetEnv("TMPDIR");
  std::string tmpl = (base && !base->empty() ? *base : std::string("/tmp")) + "/tallyport-report-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) unlink(buf.data());
  return fd;
}

std::string ReadReport(int fd) {
  std::string report;
  char chunk[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) report.append(chunk, static_cast<size_t>(n));
  return report;
}
#else
// The run report's file in the temporary folder: the component writes it by name,
// the host reads it back and removes it. Empty when there is no such folder.
std::string TempReportPath() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "";
  return (dir / ("tallyport-report-" + std::to_string(platform::ProcessId()) + ".json")).string();
}
#endif

std::optional<com::DATE> DateOf(const std::string& text) {
  try {
    return com::Variant::Text(text).ToDate();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The flag whose value the component cannot read as a date, with that value; empty
// when both convert (the conversion is the component's own).
std::string UnreadableDate(const TargetOptions& t) {
  for (const auto& [flag, value] : {std::pair{"--begin", t.begin}, std::pair{"--end", t.end}})
    if (!DateOf(value)) return std::string(flag) + " '" + value + "' is not a date";
  return "";
}

// The day of a date as YYYY-MM-DD, as the statements write it.
std::string Day(com::DATE d) {
  const std::string s = db::SqlDate(d);  // YYYYMMDD
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2);
}

// A range that shares no day with the account set's year: each year's books are a
// database of their own, so such a run finds nothing to load.
std::string OutsideTheYear(const TargetOptions& t) {
  const auto begin = DateOf(t.begin), end = DateOf(t.end);
  if (!begin || !end || *end < *begin) return "";
  const std::string year = db::AccountSetFromDbName(t.acc_db).zt_year;
  if (year.size() != 4 || year.find_first_not_of("0123456789") != std::string::npos) return "";
  const std::string first = Day(*begin), last = Day(*end);
  if (last.substr(0, 4) >= year && first.substr(0, 4) <= year) return "";
  return "the range " + first + ".." + last + " lies outside the account set's year " + year + " (" + t.acc_db +
         " holds that year only): nothing can be loaded; give the account set of the range's year";
}

// A server given by a name that is neither a folder nor in the catalog was tried as a
// SQL Server network name; a job run by cron or a timer often has another HOME, so
// another catalog, than the shell the name was registered from.
std::vector<std::string> UnknownServerNotes(const TargetOptions& t) {
  std::vector<std::string> notes;
  std::vector<std::string> seen;
  for (const auto& [flag, server] : {std::pair{"--acc-server", t.acc_server}, std::pair{"--olap-server", t.olap_server}}) {
    if (std::find(seen.begin(), seen.end(), server) != seen.end()) continue;
    seen.push_back(server);
    try {
      if (db::admin::EmbeddedServerDir(server)) continue;
    } catch (const std::exception&) {
      continue;  // a folder that is gone says so itself
    }
    notes.push_back(std::string(flag) + " " + server + " is neither a folder nor a server name in the catalog " +
                    db::admin::ServerCatalogPath() + ", so it was tried as a SQL Server network name");
  }
  return notes;
}

// Which login a "Login failed" came from: each of the run's logins is tried again.
std::string RefusedLogin(const TargetOptions& t) {
  struct Login {
    db::Role role;
    const char* what;
    const std::string& server;
    const std::string& password;
    std::string database;
    const char* password_flag;
  };
  const Login logins[] = {
      {db::Role::Acc, "the account set's login", t.acc_server, t.acc_password, t.acc_db,
       "--acc-password or TALLYPORT_ACC_PASSWORD"},
      {db::Role::Sys, "the system database's login", t.acc_server, t.acc_password, "vxsystem",
       "--acc-password or TALLYPORT_ACC_PASSWORD"},
      {db::Role::Olap, "the analysis database's login", t.olap_server, t.olap_password, t.olap_db,
       "--olap-password or TALLYPORT_OLAP_PASSWORD"},
  };
  for (const Login& l : logins) {
    try {
      db::Connection cn;
      cn.Open(db::ConnectionString(db::ClassKind::CashVouch, l.role, l.server, l.password, l.database));
    } catch (const std::exception& e) {
      if (std::strstr(e.what(), "Login failed") == nullptr) continue;
      return std::string(l.what) + " (sa on " + l.server + ", database " + l.database + ", " +
             (l.password.empty() ? "no password" : "a password") + " given) was refused: check " + l.password_flag;
    }
  }
  return "";
}

// The lines of the range in the CashVouch target table, read on a connection of our
// own; -1 when they cannot be counted (no table yet, or no login).
long long RangeLines(const TargetOptions& t, const std::string& first, const std::string& last) {
  try {
    db::Connection cn;
    cn.Open(db::ConnectionString(db::ClassKind::CashVouch, db::Role::Olap, t.olap_server, t.olap_password, t.olap_db));
    auto rs = db::Recordset::Create();
    if (!db::OpenExistenceTest(*rs, cn, kCashVouchTable, false)) return -1;
    rs->Close();
    rs->Open(std::string("select count(*) as n from ") + kCashVouchTable + " where date>='" + db::SqlDate(first) +
                 "' and date<='" + db::SqlDate(last) + "'",
             cn);
    return static_cast<long long>(rs->Field("n").ToDouble());
  } catch (const std::exception&) {
    return -1;
  }
}

// --replace-range: the range's lines go before the run, so that a rerun replaces
// them instead of adding them again. Returns how many went.
long long DeleteRange(const TargetOptions& t) {
  const auto begin = DateOf(t.begin), end = DateOf(t.end);
  if (!begin || !end || *end < *begin) return 0;  // the run itself refuses these
  db::Connection cn;
  cn.Open(db::ConnectionString(db::ClassKind::CashVouch, db::Role::Olap, t.olap_server, t.olap_password, t.olap_db));
  auto rs = db::Recordset::Create();
  if (!db::OpenExistenceTest(*rs, cn, kCashVouchTable, false)) return 0;
  rs->Close();
  const std::string where = std::string(" where date>='") + db::SqlDate(*begin) + "' and date<='" + db::SqlDate(*end) + "'";
  rs->Open(std::string("select count(*) as n from ") + kCashVouchTable + where, cn);
  const long long n = static_cast<long long>(rs->Field("n").ToDouble());
  rs->Close();
  if (n > 0) cn.Execute(std::string("delete from ") + kCashVouchTable + where);
  return n;
}

void Note(const std::string& cls, const std::string& text) {
  std::fprintf(stderr, "tallyport %s: %s\n", cls.c_str(), text.c_str());
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
  return out + "]";
}

}  // namespace

std::string LibraryDir() {
  namespace fs = std::filesystem;
  const fs::path program = platform::ProgramDir();
  std::error_code ec;
  if (fs::exists(program / platform::LibraryFileName("tallyport"), ec)) return program.string();
  const fs::path installed = program.parent_path() / "lib" / "tallyport";
  if (fs::exists(installed / platform::LibraryFileName("tallyport"), ec)) return installed.string();
  return program.string();
}

std::string LibraryPath(bool compat) {
  return (std::filesystem::path(LibraryDir()) / platform::LibraryFileName(compat ? "tallyport-compat" : "tallyport"))
      .string();
}

std::string ScopeValue(const std::string& scope) {
  std::string word;  // the component trims what it reads
  for (char c : scope)
    if (c != ' ' && c != '\t') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "audited") return "1";
  if (word == "posted") return "0";
  if (word.empty() || word == "0" || word == "1") return scope;
  throw UsageError{"--scope " + scope + ": use posted or audited (or the component's own 0 or 1)"};
}

namespace {

// The run after its start was recorded; its end is recorded here.
int RunRecorded(const std::string& cls, const ExtractOptions& o, JsonReply& reply, runs::Run& run) {
  const TargetOptions& t = o.target;
  const bool compat = t.compat();
  const std::string scope = ScopeValue(o.scope);
  std::vector<std::string> notes;  // plain explanations of a failure, after its line
  std::vector<std::string> about_this_run;  // the warnings the record keeps with the run
  auto warn = [&](const std::string& text) {
    reply.Warning(text);
    if (!o.quiet) Note(cls, "warning: " + text);
  };
  if (auto last = runs::UnfinishedBefore(cls, run.target, run.id)) {
    std::string left = cls == "summary" ? "; a rerun of its range replaces what it left"
                       : o.replace_range     ? "; --replace-range deletes this run's range first"
                       : last->Ended() && last->rows == 0
                           ? "; it wrote no lines"
                           : "; lines it copied stay: rerun its range with --replace-range";
    warn("the last " + cls + " run on " + t.olap_server + "/" + t.olap_db + " " +
         (last->Ended() ? "failed" : "did not finish") + " (" + last->started_at + ", " + last->begin + ".." +
         last->end + ")" + left);
  }
  auto warn_run = [&](const std::string& text) {
    warn(text);
    about_this_run.push_back(text);
  };
  bool empty = false;
  if (std::string outside = OutsideTheYear(t); !outside.empty()) {
    warn_run(outside);
    empty = true;
  }
  if (o.replace_range) {
    const long long gone = DeleteRange(t);
    reply.Member("replacedLines", std::to_string(gone));
    if (!o.quiet) Note(cls, "--replace-range: " + std::to_string(gone) + " lines of the range deleted from " + kCashVouchTable);
  }

#ifndef _WIN32
  const int report_fd = TempReportFile();
  if (report_fd >= 0) platform::SetEnv("TALLYPORT_REPORT", "/proc/self/fd/" + std::to_string(report_fd));
#else
  const std::string report_path = TempReportPath();
  if (!report_path.empty()) platform::SetEnv("TALLYPORT_REPORT", report_path);
#endif
  // On a terminal progress is redrawn in place; in a log it is a line now and then.
  platform::SetEnv("TALLYPORT_PROGRESS",
                   o.quiet ? std::nullopt : std::optional<std::string>(platform::StderrIsTerminal() ? "1" : "lines"));
  platform::SetEnv("TALLYPORT_LOCK_TIMEOUT",
                   o.lock_timeout > 0 ? std::optional<std::string>(std::to_string(o.lock_timeout)) : std::nullopt);
  platform::SetEnv("TALLYPORT_TIMEOUT", o.timeout > 0 ? std::optional<std::string>(std::to_string(o.timeout)) : std::nullopt);

  auto start = std::chrono::steady_clock::now();
  com::ComPtr<com::IDispatch> obj = CreateObject(cls, compat);
  com::DISPID id;
  if (com::Failed(com::GetDispId(obj.get(), "ExtractData", &id)))
    throw std::runtime_error("the object has no ExtractData");

  const std::vector<std::string> values = {t.acc_server, t.acc_password, t.acc_db, t.olap_server,
                                           t.olap_password, t.olap_db, t.begin, t.end};
  std::vector<com::Variant> vals;
  for (const auto& v : values) vals.push_back(com::Variant::Text(v));
  com::Variant msg = com::Variant::Text(scope);
  com::VARIANT call_args[9];
  for (int i = 0; i < 8; ++i) call_args[i] = vals[static_cast<size_t>(i)].raw();
  call_args[8].vt = com::VT_BYREF | com::VT_VARIANT;
  call_args[8].pvarVal = msg.raw_mut();
  com::VARIANT result;
  com::VariantInit(&result);
  com::EXCEPINFO ei{};
  com::HRESULT hr = com::InvokeMethod(obj.get(), id, call_args, 9, &result, &ei);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  com::Variant res = com::Variant::FromRaw(result);
  com::VariantClear(&result);
  obj.Reset();

  std::string report;
#ifndef _WIN32
  if (report_fd >= 0) {
    report = ReadReport(report_fd);
    close(report_fd);
  }
#else
  if (!report_path.empty()) {
    std::ifstream in(report_path, std::ios::binary);
    report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ec;
    std::filesystem::remove(report_path, ec);
  }
#endif
  while (!report.empty() && (report.back() == '\n' || report.back() == '\r' || report.back() == ' ')) report.pop_back();
  const ReportFacts facts = ReadRunReport(report);

  bool failed_call = com::Failed(hr);
  std::string text;
  int code;
  if (failed_call) {
    text = hr == com::DISP_E_EXCEPTION ? com::Utf8FromBstr(ei.bstrDescription) : "the call failed";
    code = kExitFailedCall;
  } else {
    code = res.ToI2() == 0 ? kExitOk : kExitFailed;
    text = msg.IsNull() ? "" : msg.ToText();
  }
  com::ClearExcepInfo(&ei);

  // The component's message stays as it reports it; the host adds what it can say
  // about the mistake behind it.
  const std::string date_note = code != kExitOk && text == "Type mismatch" ? UnreadableDate(t) : "";
  const std::string line = date_note.empty() ? text : text + " (" + date_note + ")";
  std::vector<std::string> before;  // notes that explain why the error came about at all
  bool copied_unknown = false;       // CashVouch's lines may have landed, uncounted
  if (code != kExitOk) {
    if (!date_note.empty()) notes.push_back(date_note);
    const auto b = DateOf(t.begin), e = DateOf(t.end);
    if (b && e && *e < *b)
      notes.push_back("--begin " + Day(*b) + " is after --end " + Day(*e) + ": give the first day first");
    if (text.find("Login failed") != std::string::npos)
      if (std::string who = RefusedLogin(t); !who.empty()) notes.push_back(who);
    if (facts.read && facts.last_pass == "connect") before = UnknownServerNotes(t);
    if (text.find("Query timeout expired") != std::string::npos && o.timeout > 0)
      notes.push_back("a statement ran longer than --timeout " + std::to_string(o.timeout) + " s");
    // CashVouch appends: lines that reached the target before the failure stay.
    const auto copied = facts.rows_by_table.find(kCashVouchTable);
    if (cls == "cashvouch" && copied != facts.rows_by_table.end() && copied->second > 0 && b && e &&
        RangeLines(t, Day(*b), Day(*e)) >= copied->second) {
      notes.push_back(std::to_string(copied->second) + " lines of " + Day(*b) + ".." + Day(*e) + " landed in " +
                      kCashVouchTable + " before the failure; rerun the range with --replace-range, which deletes "
                      "them first, so that they are not doubled");
    } else if (cls == "cashvouch" && facts.last_pass == "CopyData" && b && e) {
      // Failed in the copy's pass before its lines were counted: whether they landed
      // is not known, only what the range holds now.
      if (const long long now = RangeLines(t, Day(*b), Day(*e)); now > 0) {
        copied_unknown = true;
        notes.push_back("the run failed in its copy, after which " + std::to_string(now) + " lines of " + Day(*b) +
                        ".." + Day(*e) + " are in " + kCashVouchTable + ", this run's perhaps among them; rerun the "
                        "range with --replace-range, which deletes them first, so that none is doubled");
      }
    }
  } else if (facts.read && facts.rows == 0) {
    // A year's run outside its account set already said why.
    if (!empty) warn_run("the run wrote no rows");
    empty = true;
  }
  if (code == kExitOk && empty && o.fail_on_empty) code = kExitWarning;

  if (o.json) {
    reply.Member("result", failed_call ? "null" : (code == kExitFailed ? "1" : "0"));
    reply.Member("sErrorMsg", JsonString(text));
    reply.Member("failedCall", failed_call ? "true" : "false");
    if (failed_call) reply.Member("error", JsonString(line));
    std::vector<std::string> all = before;
    all.insert(all.end(), notes.begin(), notes.end());
    reply.Member("notes", JsonList(all));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", secs);
    reply.Member("seconds", seconds);
    reply.Member("rows", facts.read ? std::to_string(facts.rows) : "null");
    reply.Member("exchanges", facts.read ? std::to_string(facts.exchanges) : "null");
    reply.Member("report", report.empty() ? "null" : report);
  }
  for (const std::string& n : before) Note(cls, n);
  if (code == kExitFailed || code == kExitFailedCall) Note(cls, line);
  for (const std::string& n : notes)
    if (n != date_note) Note(cls, n);
  if (code == kExitWarning) Note(cls, "--fail-on-empty: the run loaded nothing (exit " + std::to_string(code) + ")");
  if (!o.quiet && !report.empty()) std::fputs(DescribeRunReport(report).c_str(), stderr);

  std::string outcome = code == kExitOk || code == kExitWarning ? "" : line;
  for (const std::string& w : about_this_run) outcome += (outcome.empty() ? "" : "; ") + w;
  runs::Ended(run, code, facts.read && !copied_unknown ? facts.rows : -1, outcome);
  return code;
}

}  // namespace

int Extract(const std::string& cls, const ExtractOptions& o, JsonReply& reply) {
  const TargetOptions& t = o.target;
  const bool compat = t.compat();
  const std::string class_name = cls == "cashvouch" ? "CashVouch" : "Summary";
  // The inputs first, so that a usage error found below still shows them.
  reply.InputTarget(t, true);
  reply.Input("scope", o.scope);
  reply.Input("failOnEmpty", o.fail_on_empty);
  if (cls == "cashvouch") reply.Input("replaceRange", o.replace_range);
  reply.NumberInput("lockTimeout", o.lock_timeout, 0);
  reply.NumberInput("timeout", o.timeout, 0);
  ScopeValue(o.scope);
  if (o.replace_range && cls != "cashvouch") throw UsageError{"--replace-range goes with cashvouch only"};

  const std::string header = UtcNow() + " tallyport " + cls + " (" + class_name + ", " + (compat ? "compat" : "current") +
                             " edition) " + OneLine(t.begin) + ".." + OneLine(t.end) + " acc=" + OneLine(t.acc_server) +
                             "/" + OneLine(t.acc_db) + " olap=" + OneLine(t.olap_server) + "/" + OneLine(t.olap_db);
  if (!o.trace.empty()) {
    // A trace that cannot be written is found out before anything runs, not after
    // the statements it should have held were sent.
    std::FILE* f = std::fopen(o.trace.c_str(), "a");
    if (f == nullptr) throw UsageError{"--trace " + o.trace + ": cannot write (" + std::strerror(errno) + ")"};
    std::string line = "-- tallyport run " + UtcNow() + " class=" + class_name + " edition=" +
                       (compat ? "compat" : "current") + " acc=" + OneLine(t.acc_server) + "/" + OneLine(t.acc_db) +
                       " olap=" + OneLine(t.olap_server) + "/" + OneLine(t.olap_db) + " range=" + OneLine(t.begin) +
                       ".." + OneLine(t.end) + "\n";
    bool ok = std::fputs(line.c_str(), f) >= 0;
    if (std::fclose(f) != 0 || !ok) throw UsageError{"--trace " + o.trace + ": cannot write"};
    platform::SetEnv("TALLYPORT_TRACE", o.trace);
  }
  if (!o.quiet) std::fprintf(stderr, "%s\n", header.c_str());

  runs::Run run = runs::Started(cls, t);
  try {
    return RunRecorded(cls, o, reply, run);
  } catch (const std::exception& e) {
    runs::Ended(run, kExitFailed, -1, e.what());
    throw;
  } catch (const UsageError& e) {
    runs::Ended(run, kExitUsage, -1, e.what);
    throw;
  }
}

}  // namespace host
