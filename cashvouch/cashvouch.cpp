// CashVouch: the cash voucher run and its passes. The run state lives once per
// thread (the apartment model: every CashVouch object of a thread shares it) and
// keeps its connections open until the next run on the thread. Statements are
// built from their fixed fragments in order, values through the SQL helpers only.
#include "cashvouch/cashvouch.h"

#include <cctype>
#include <exception>
#include <memory>

#include "com/error.h"
#include "db/account_set.h"
#include "db/ado.h"
#include "db/engine.h"
#include "db/error_texts.h"
#include "db/existence.h"
#include "db/extraction_connections.h"
#include "db/extraction_run.h"
#include "db/server_names.h"
#include "db/session_id.h"
#include "db/sqltext.h"
#include "platform/per_thread.h"
#include "report/report.h"

namespace cashvouch {
namespace {

using com::Variant;
using db::SqlDate;
using db::SqlText;

struct RunState {
  std::string sTargetTable;
  std::unique_ptr<db::Connection> cnAcc, cnOlap, cnSys;
  std::string sSessionTable, sStageTable, sZtNo, sZtYear;
  com::ComPtr<db::Recordset> rsWork, rsLookup;
};

// Every CashVouch object of a thread shares the thread's run state.
platform::PerThread<RunState> t_run;

RunState& Run() { return t_run.Get(); }

db::Connection& Need(const std::unique_ptr<db::Connection>& cn) {
  if (!cn) throw db::errors::ObjectClosed();
  return *cn;
}

// The staging table's columns; cItem_class is the stage's alone.
struct ColumnLine {
  const char* text;
  bool stage_only;
};
constexpr ColumnLine kColumns[] = {
    {"(ID                   nvarchar(36)          not null default newid(),", false},
    {"Date                 datetime             null,", false},
    {"AccountTime          nvarchar(8)           null,", false},
    {"VouchId              nvarchar(20)          null,", false},
    {"Code_No              nvarchar(15)          null,", false},
    {"cComCode             nvarchar(4)           null,", false},
    {"DepartmentName         nvarchar(80)          null,", false},
    {"CustomerName           nvarchar(142)          null,", false},
    {"SupplierName           nvarchar(142)          null,", false},
    {"EmployeeName           nvarchar(80)          null,", false},
    {"cItem_class             nvarchar(80)          null,", true},
    {"ItemName             nvarchar(80)          null,", false},
    {"CashItemId          nvarchar(98)           null,", false},
    {"NatInMoney                   decimal(27,8)        null,", false},
    {"NatOutMoney                   decimal(27,8)        null,", false},
};

void CreateTable(const std::string& name, bool stage, const std::string& constraint) {
  RunState& run = Run();
  std::string sql = "create table " + name;
  for (const auto& c : kColumns)
    if (!c.stage_only || stage) sql += c.text;
  sql += "constraint " + constraint + " primary key nonclustered (ID)";
  sql += ")";
  Need(run.cnOlap).Execute(sql);
}

// The single-column name passes and their look-ups: one algorithm, this table.
struct NamePass {
  const char* pass;
  const char* column;      // staging column: distinct query, field and set/where pieces
  const char* lookup;      // look-up query up to the code
  const char* name_field;  // field the name is read back from
};
constexpr NamePass kNamePasses[] = {
    {"SetDept", "DepartmentName", "select cdepname from department where cdepcode='", "cdepname"},
    {"SetCus", "CustomerName", "select cCusName from customer where cCuscode='", "ccusname"},
    {"SetSup", "SupplierName", "select cVenName from vendor where cVencode='", "cVenname"},
    {"SetPerson", "EmployeeName", "select cPersonName from person where cPersoncode='", "cPersonname"},
};

// A name look-up: the first row's name, or "" when the code has no master row.
std::string LookupName(const std::string& sql, const char* field) {
  RunState& run = Run();
  run.rsLookup = db::Recordset::Create();
  run.rsLookup->Open(sql, Need(run.cnAcc), db::adOpenDynamic);
  std::string name = run.rsLookup->Eof() ? "" : run.rsLookup->Field(field).ToText();
  run.rsLookup->Close();
  run.rsLookup.Reset();
  return name;
}

void RunNamePass(const NamePass& p) {
  RunState& run = Run();
  report::BeginPass(p.pass);
  run.rsWork = db::Recordset::Create();
  run.rsWork->Open(std::string("select distinct ") + p.column + " from " + run.sStageTable, Need(run.cnOlap),
                 db::adOpenDynamic);
  for (; !run.rsWork->Eof(); run.rsWork->MoveNext()) {
    Variant code = run.rsWork->Field(p.column);
    if (code.IsNull()) continue;
    std::string name = LookupName(p.lookup + SqlText(code) + "'", p.name_field);
    Need(run.cnOlap).Execute("update " + run.sStageTable + " set " + p.column + "=N'" + SqlText(name) +
                           "' where " + p.column + "='" + SqlText(code) + "'");
  }
  run.rsWork->Close();
  run.rsWork.Reset();
}

// An amount exactly as stored: the columns keep eight decimals, more than a
// currency value holds. Anything but a number is a type mismatch.
com::DECIMAL ExactAmount(const Variant& v) {
  auto d = com::DecimalFromText(db::SqlAmount(v));
  if (!d) com::ThrowTypeMismatch();
  return *d;
}

bool IsZero(const com::DECIMAL& d) { return d.Hi32 == 0 && d.Lo64 == 0; }

// The item table of a class. The class is part of the table name, not a value, so
// it cannot be quoted: one with a character that would end the name (a blank, a
// quote, an operator, a comment) names no item table, and is refused as such
// rather than allowed to change the statement.
std::string ItemTable(const Variant& cls) {
  const std::string table = "fitemss" + SqlText(cls);
  return db::SqlName(table, table);
}

std::string AccountTimeQuery(const std::string& date_sql) {
  RunState& run = Run();
  return "select iyear,iid,dbegin from ua_period where cacc_id='" + SqlText(run.sZtNo) + "' and iyear=" + run.sZtYear +
         " and dbegin<='" + date_sql + "' and dend>='" + date_sql + "'";
}

std::string GetAccountTime(const std::string& date_sql) {
  RunState& run = Run();
  auto rs = db::Recordset::Create();
  rs->Open(AccountTimeQuery(date_sql), Need(run.cnSys), db::adOpenUnspecified);
  std::string year = rs->Field("iyear").ToText();
  std::string iid = std::to_string(db::PeriodNumber(rs->Field("iid")));
  return year + "." + (iid.size() < 2 ? "0" + iid : iid);
}

}  // namespace

int16_t CashVouch::ExtractData(const com::Variant& sAccServer, const com::Variant& sAccPwd,
                               const com::Variant& sAccDbName, const com::Variant& sOlapServer,
                               const com::Variant& sOlapPwd, const com::Variant& sOlapDbName,
                               const com::Variant& sBeginDate, const com::Variant& sEndDate,
                               com::Variant& sErrorMsg) {
  // The dates are converted before the trap: a date that cannot be read fails the
  // call itself, not the run.
  const com::DATE begin = sBeginDate.ToDate();
  const com::DATE end = sEndDate.ToDate();
  if (end < begin) {
    // The component's own text, not an error of a lower layer: a resource key the
    // host looks up and shows in its language.
    sErrorMsg = Variant::Text("{{Q6.GL.TALLYPORT.MSG_DATE}}");
    return 1;
  }
  // The run's lock is the staging table's, taken before the table is looked at:
  // runs of one session take turns at their one staging table.
  return db::ExtractionRun("CashVouch", sErrorMsg, [&](db::RunLock& staging_lock) {
    Run().sTargetTable = "Temp_ETL_GL_CashVouch";
    // A run starts clean, whatever a failed run on this thread left open.
    Run().rsWork.Reset();
    Run().rsLookup.Reset();
    Run().cnAcc.reset();
    Run().cnOlap.reset();
    Run().cnSys.reset();
    const std::string acc_server = sAccServer.IsNull() ? "" : sAccServer.ToText();
    const std::string acc_pwd = sAccPwd.IsNull() ? "" : sAccPwd.ToText();
    const std::string acc_db = sAccDbName.IsNull() ? "" : sAccDbName.ToText();
    const std::string session = db::GetTerminalSessionId();
    Run().sSessionTable = Run().sTargetTable + session;
    Run().sStageTable = "tempdb.." + Run().sSessionTable;
    report::BeginPass("connect");
    Run().cnAcc = std::make_unique<db::Connection>();
    Run().cnAcc->Open(db::ConnectionString(db::ClassKind::CashVouch, db::Role::Acc, acc_server, acc_pwd, acc_db));
    Run().cnOlap = std::make_unique<db::Connection>();
    Run().cnOlap->Open(db::ConnectionString(db::ClassKind::CashVouch, db::Role::Olap,
                                        sOlapServer.IsNull() ? "" : sOlapServer.ToText(),
                                        sOlapPwd.IsNull() ? "" : sOlapPwd.ToText(),
                                        sOlapDbName.IsNull() ? "" : sOlapDbName.ToText()));
    Run().cnAcc->SetCommandTimeout(0);
    Run().cnOlap->SetCommandTimeout(0);
    Run().cnSys = std::make_unique<db::Connection>();
    Run().cnSys->Open(db::ConnectionString(db::ClassKind::CashVouch, db::Role::Sys, acc_server, acc_pwd, ""));
    // The run never writes the account set or the system database.
    Run().cnAcc->RememberLookups();
    Run().cnSys->RememberLookups();
    // The number and year cut from the name are checked before any statement, first,
    // so that a name without them is refused as Summary refuses it.
    const db::AccountSetKey key = db::CheckedAccountSet(acc_db);
    // The account set is named inside the staging statement's remote queries, where
    // it is a name, not a literal: one that would end itself there is refused before
    // any statement is sent.
    const std::string remote_db = db::SqlName(acc_db, acc_db + ".dbo.gl_cashtable");

    staging_lock.Take(*Run().cnOlap, Run().sSessionTable, db::LockScope::Server, "the staging table " + Run().sStageTable);
    // What killed runs of other sessions left behind (never a live run's table).
    Run().cnOlap->session().DropDeadStagingTables(Run().sTargetTable);

    report::BeginPass("stage");
    Run().rsWork = db::Recordset::Create();
    if (!db::OpenExistenceTest(*Run().rsWork, *Run().cnOlap, Run().sTargetTable, false)) {
      try {
        CreateTable(Run().sTargetTable, false, "PK_TEMP_ETL_GL_CASHVOUCH");
      } catch (const db::Error& e) {
        // A run of another session made it in the meantime: the table is there.
        if (e.native() != 2714) throw;
      }
    }
    Run().rsWork->Close();
    if (db::OpenExistenceTest(*Run().rsWork, *Run().cnOlap, Run().sSessionTable, true))
      Run().cnOlap->Execute("drop table " + Run().sStageTable);
    // The stage's constraint carries the session id: constraint names are unique in
    // tempdb, and one fixed name would let one session's leftover block all others.
    CreateTable(Run().sStageTable, true, "PK_TEMP_ETL_GL_CASHVOUCH" + session);
    Run().rsWork->Close();
    Run().rsWork.Reset();

    Run().cnOlap->Execute(
        std::string("insert ") + "into " + Run().sStageTable +
        "(date,VouchId,code_no,DepartmentName,CustomerName,SupplierName,EmployeeName,citem_class,"
        "ItemName,CashItemId,NatInMoney,NatOutMoney) " +
        " SELECT v.dbill_date,v.csign+'-'+REPLICATE('0', 4-len(v.ino_id))+convert(char(5),v.ino_id),"
        "v.ccode,v.cdept_id,v.ccus_id,v.csup_id,v.cperson_id,v.citem_class,v.citem_id,c.ccashitem,c.md,c.mc " +
        " FROM OPENROWSET('SQLOLEDB','" + SqlText(acc_server) + "';'sa';'" + SqlText(acc_pwd) +
        "','SELECT * FROM " + SqlText(remote_db) + ".dbo.gl_cashtable') AS c " +
        " INNER JOIN OPENROWSET('SQLOLEDB','" + SqlText(acc_server) + "';'sa';'" + SqlText(acc_pwd) +
        "','SELECT * FROM " + SqlText(remote_db) + ".dbo.gl_accvouch') AS v " +
        " ON c.iperiod = v.iperiod and c.isignseq=v.isignseq and c.ino_id=v.ino_id and c.inid=v.inid and "
        "v.dbill_date>='" + SqlDate(begin) + "' and v.dbill_date<='" + SqlDate(end) + "'");

    Run().sZtNo = key.zt_no;
    Run().sZtYear = key.zt_year;

    SetFiscalDate();
    SetDept();
    SetCus();
    SetSup();
    SetPerson();
    SetJe();
    SetItem();
    CopyData();
    Run().cnOlap->Execute("drop table " + Run().sStageTable);
  });
}

void CashVouch::SetFiscalDate() {
  RunState& run = Run();
  report::BeginPass("SetFiscalDate");
  run.rsWork = db::Recordset::Create();
  run.rsWork->Open("select distinct date from " + run.sStageTable, Need(run.cnOlap), db::adOpenDynamic);
  // The dates are read a window ahead, so that their period look-ups go to the server
  // together; each date is then handled as it comes, failing where it would have.
  constexpr size_t kWindow = 512;
  while (!run.rsWork->Eof()) {
    std::vector<Variant> dates;
    for (; !run.rsWork->Eof() && dates.size() < kWindow; run.rsWork->MoveNext()) dates.push_back(run.rsWork->Field("Date"));
    std::vector<std::string> lookups;
    for (const Variant& v : dates) {
      if (!v.IsNull() && v.type() == com::VT_DATE) lookups.push_back(AccountTimeQuery(SqlDate(v.ToDate())));
    }
    Need(run.cnSys).Prefetch(lookups);
    for (const Variant& v : dates) {
      // The same date text in the period query and in the update.
      const std::string day = SqlDate(v.ToDate());
      const std::string label = GetAccountTime(day);
      Need(run.cnOlap).Execute("update " + run.sStageTable + " set AccountTime='" + SqlText(label) +
                             "' where date='" + day + "'");
    }
  }
  run.rsWork->Close();
  run.rsWork.Reset();
}

void CashVouch::SetDept() { RunNamePass(kNamePasses[0]); }
void CashVouch::SetCus() { RunNamePass(kNamePasses[1]); }
void CashVouch::SetSup() { RunNamePass(kNamePasses[2]); }
void CashVouch::SetPerson() { RunNamePass(kNamePasses[3]); }

void CashVouch::SetItem() {
  RunState& run = Run();
  report::BeginPass("SetItem");
  run.rsWork = db::Recordset::Create();
  run.rsWork->Open("select distinct ItemName,citem_class from " + run.sStageTable, Need(run.cnOlap), db::adOpenDynamic);
  for (; !run.rsWork->Eof(); run.rsWork->MoveNext()) {
    Variant code = run.rsWork->Field("ItemName");
    if (code.IsNull()) continue;
    Variant cls = run.rsWork->Field("cItem_class");
    std::string name = LookupName("select cItemName from " + ItemTable(cls) + " where cItemcode='" +
                                      SqlText(code) + "'",
                                  "cItemname");
    Need(run.cnOlap).Execute("update " + run.sStageTable + " set ItemName=N'" + SqlText(name) +
                           "' where ItemName='" + SqlText(code) + "' and citem_class='" + SqlText(cls) + "'");
  }
  run.rsWork->Close();
  run.rsWork.Reset();
}

std::string CashVouch::GetFx(const std::string& sItemid) {
  RunState& run = Run();
  run.rsLookup = db::Recordset::Create();
  run.rsLookup->Open("select cdirection from fitemss98 where citemcode='" + SqlText(sItemid) + "'", Need(run.cnAcc),
                   db::adOpenDynamic);
  std::string d = run.rsLookup->Eof() ? "" : run.rsLookup->Field("cdirection").ToText();
  run.rsLookup->Close();
  run.rsLookup.Reset();
  return d;
}

bool CashVouch::GetCodeFx(const std::string& sCode_id) {
  RunState& run = Run();
  run.rsLookup = db::Recordset::Create();
  run.rsLookup->Open("select bproperty from code where ccode='" + SqlText(sCode_id) + "'", Need(run.cnAcc),
                   db::adOpenDynamic);
  bool bp = !run.rsLookup->Eof() && run.rsLookup->Field("bproperty").ToBool();
  run.rsLookup->Close();
  run.rsLookup.Reset();
  return bp;
}

void CashVouch::SetJe() {
  RunState& run = Run();
  report::BeginPass("SetJe");
  auto rs = db::Recordset::Create();
  rs->SetLockType(db::adLockOptimistic);
  rs->Open("select * from " + run.sStageTable, Need(run.cnOlap), db::adOpenDynamic);
  // Moving out of a column: the other column takes its value with the sign
  // reversed (NULL stays NULL), then the column becomes 0.
  auto move = [&](const char* from, const char* to) {
    Variant v = rs->Field(from);
    rs->Collect(to, v.IsNull() ? Variant::Null() : Variant::Decimal(com::DecimalNegate(ExactAmount(v))));
    rs->Collect(from, Variant::I4(0));
  };
  int64_t done = 0;
  for (; !rs->Eof(); rs->MoveNext()) {
    const bool in = GetFx(rs->Field("cashItemid").ToText()) == "流入";
    const bool bp = GetCodeFx(rs->Field("code_no").ToText());
    Variant amount = rs->Field("NatInMoney");
    const bool t = !amount.IsNull() && !IsZero(ExactAmount(amount));
    if (in && t != bp) move("NatOutMoney", "NatInMoney");
    if (!in && t == bp) move("NatInMoney", "NatOutMoney");
    rs->Update();
    report::Progress(++done, 0);
  }
  rs->Close();
}

void CashVouch::CopyData() {
  RunState& run = Run();
  report::BeginPass("CopyData");
  Need(run.cnOlap).Execute(
      std::string("insert ") + " Into " + run.sTargetTable +
      " (date,AccountTime,VouchId,code_no,DepartmentName,CustomerName,SupplierName,EmployeeName,ItemName,"
      "CashItemId,NatInMoney,NatOutMoney) " +
      " select date,AccountTime,VouchId,code_no,DepartmentName,CustomerName,SupplierName,EmployeeName,"
      "ItemName,CashItemId,NatInMoney,NatOutMoney from " + run.sStageTable);
  auto rs = db::Recordset::Create();
  rs->Open("select count(*) as n from " + run.sStageTable, Need(run.cnOlap), db::adOpenUnspecified);
  report::CountRows(run.sTargetTable, "cash line", static_cast<int64_t>(rs->Field("n").ToDouble()));
  rs->Close();
}

}  // namespace cashvouch
