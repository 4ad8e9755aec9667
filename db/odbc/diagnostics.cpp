// Reading ODBC diagnostics into db::Error. A failing call may leave several
// records: warnings (SQLSTATE class 01, such as SQL Server's "Changed database
// context") are left out, every error is kept, and so is the provider message that
// explains a failed distributed query.
#include "db/odbc/diagnostics.h"

#include <algorithm>
#include <vector>

#include "db/exception.h"

namespace db::odbc {
namespace {

bool IsWarningOrSuccess(const std::string& state) {
  return state.compare(0, 2, "01") == 0 || state.compare(0, 2, "00") == 0;
}

// "OLE DB provider '...' for linked server '...' returned message '...'": informational,
// yet the only record that says why a distributed query failed.
bool IsProviderMessage(const DiagRecord& r) { return r.native == 7412; }

std::optional<DiagRecord> ReadRecord(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT i, Calls calls) {
  DiagRecord rec;
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (calls == Calls::kWide) {
    SQLWCHAR state[6] = {};
    std::vector<SQLWCHAR> msg(1024);
    SQLRETURN r = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()),
                                 &len);
    if (r == SQL_SUCCESS_WITH_INFO && static_cast<size_t>(len) >= msg.size()) {
      msg.resize(static_cast<size_t>(len) + 1);
      r = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()), &len);
    }
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) return std::nullopt;
    rec.state = Utf8FromWideBuffer(state, 5);
    rec.message = Utf8FromWide(msg.data(), std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1));
  } else {
    SQLCHAR state[6] = {};
    std::vector<SQLCHAR> msg(1024);
    SQLRETURN r = SQLGetDiagRec(type, handle, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()),
                                &len);
    if (r == SQL_SUCCESS_WITH_INFO && static_cast<size_t>(len) >= msg.size()) {
      msg.resize(static_cast<size_t>(len) + 1);
      r = SQLGetDiagRec(type, handle, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()), &len);
    }
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) return std::nullopt;
    rec.state = reinterpret_cast<const char*>(state);
    rec.message.assign(reinterpret_cast<const char*>(msg.data()),
                       std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1));
  }
  rec.native = static_cast<int>(native);
  return rec;
}

// A record of the driver itself rather than of the server: no message number, a
// connection or driver-manager SQLSTATE, or a number of FreeTDS's own client library
// (20000-20299: "Unable to connect", "Read from the server failed"...).
bool IsDriversOwn(const DiagRecord& r) {
  return r.native == 0 || r.state.compare(0, 2, "08") == 0 || r.state.compare(0, 2, "IM") == 0 ||
         (r.native >= 20000 && r.native < 20300);
}

}  // namespace

std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, Calls calls) {
  std::vector<DiagRecord> records;
  if (handle == SQL_NULL_HANDLE) return records;
  for (SQLSMALLINT i = 1; i < 100; ++i) {
    std::optional<DiagRecord> r = ReadRecord(handle_type, handle, i, calls);
    if (!r) break;
    records.push_back(std::move(*r));
  }
  return records;
}

std::string ServerText(const DiagRecord& r) {
  if (IsDriversOwn(r)) return r.message;
  // The leading "[..]" groups; a server message's last one is "[SQL Server]".
  size_t end = 0;
  std::string last;
  while (end < r.message.size() && r.message[end] == '[') {
    size_t close = r.message.find(']', end);
    if (close == std::string::npos) break;
    last = r.message.substr(end, close + 1 - end);
    end = close + 1;
  }
  if (last != "[SQL Server]") return r.message;
  return r.message.substr(end);
}

std::optional<Error> ErrorFromRecords(const std::vector<DiagRecord>& records, bool failed) {
  const DiagRecord* first_error = nullptr;
  std::string text;
  std::vector<std::string> seen;
  auto add = [&](const DiagRecord& r) {
    std::string t = ServerText(r);
    // Drivers repeat a record now and then (FreeTDS: once per connection attempt).
    if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) return;
    seen.push_back(t);
    text += (text.empty() ? "" : " ") + t;
  };
  for (const DiagRecord& r : records) {
    if (!IsWarningOrSuccess(r.state)) {
      if (first_error == nullptr) first_error = &r;
      add(r);
    } else if (IsProviderMessage(r)) {
      add(r);
    }
  }
  if (first_error != nullptr) return Error(text, first_error->native, first_error->state);
  if (!failed || records.empty()) return std::nullopt;
  text.clear();
  seen.clear();
  for (const DiagRecord& r : records) add(r);
  return Error(text, records.front().native, records.front().state);
}

SQLRETURN Check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* what, Calls calls) {
  if (rc == SQL_SUCCESS) return rc;
  if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) {
    // Warnings pass; an error record with a success or the end of data does not.
    if (std::optional<Error> e = ErrorFromRecords(ReadDiagnostics(handle_type, handle, calls), false)) throw *e;
    return rc;
  }
  ThrowDiagnostics(handle_type, handle, what, rc, calls);
}

void ThrowDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, const char* what, SQLRETURN rc, Calls calls) {
  if (std::optional<Error> e = ErrorFromRecords(ReadDiagnostics(handle_type, handle, calls), true)) throw *e;
  throw Error(std::string("ODBC call ") + what + " failed (return code " + std::to_string(rc) + ")", 0, "HY000");
}

}  // namespace db::odbc
