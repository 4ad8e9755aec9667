// The ADO-shaped data-access layer: exactly the operations the extraction relies on
// (Connection, Recordset, Fields, Command), over two engines chosen from the
// connection text: the embedded engine (SERVER= names an existing directory) and
// SQL Server through ODBC (any other server name).
//
// Every failure throws db::Error carrying the engine's or driver's message text.
// A recordset sees its rows as they stood when it was opened, whatever the caller
// executes on the same connection while walking it; rows are streamed (spilled to a
// temporary file past a small buffer), never all held in memory.
// Objects are used on one thread; separate connections may live on separate threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/comptr.h"
#include "com/error.h"
#include "com/variant.h"
#include "db/exception.h"

namespace db {

class Session;  // engine seam, db/engine.h
class RowSpool;

// ADO's numbers, under ADO's names, for the cursor, lock, command and parameter types
// a caller passes. Only the ones the layer acts on are listed; -1 leaves a choice
// unspecified.
inline constexpr int adOpenUnspecified = -1;
inline constexpr int adOpenDynamic = 2;  // what the component asks for; rows are a snapshot all the same
inline constexpr int adLockUnspecified = -1;
inline constexpr int adLockOptimistic = 3;  // makes a recordset updatable
inline constexpr int adCmdStoredProc = 4;
inline constexpr int adVarChar = 200;
inline constexpr int adParamInput = 1;

// What a connection sent to its engine. Statements: commands, queries and procedure
// calls the caller made (a look-up answered from memory included); fetch batches:
// the result sets read from the engine; write-backs: rows of an updatable recordset
// written back. Exchanges: the requests they took, one per batch sent (db/pipeline.h):
// on SQL Server each is a network round trip; rows that stream in a statement's own
// reply are none.
struct RoundTrips {
  int64_t statements = 0;
  int64_t fetch_batches = 0;
  int64_t write_backs = 0;
  int64_t exchanges = 0;
  int64_t total() const { return statements + fetch_batches + write_backs; }
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens with the whole connection text (credentials travel inside it).
  // Throws db::Error with the server's text (login failed, database missing, ...).
  void Open(const std::string& connection_text);
  bool IsOpen() const;  // between a successful Open and Close
  // Seconds; 0 means no limit. Applies to later statements.
  void SetCommandTimeout(int seconds);
  // Runs one statement; any rows it returns are discarded.
  void Execute(const std::string& sql);
  // Ends the session; any later use but Open throws "...the object is closed.".
  void Close();

  // The session, which holds SQL Server's rule on every engine: one statement at a time,
  // so a statement sent while another's rows are still being read fails with SQLSTATE
  // 24000 ("Invalid cursor state"). Throws db::Error when not open.
  Session& session();
  // What this connection has sent since it was opened (zero when closed); also counted
  // into the run report of the calling thread under "server/database".
  RoundTrips round_trips() const;
  // Declares that the run reads through this connection only what it never writes
  // (the account set, the system database): within a run, a query whose exact text
  // was answered before is answered again from memory. Throws db::Error when not open.
  void RememberLookups();
  // On such a connection, within a run: the look-ups the caller is about to make, in
  // that order, sent as one request; each is then answered from memory when made.
  // Never fails: a look-up that failed here is sent again when it is made.
  void Prefetch(const std::vector<std::string>& queries);
  // The same for queries of any size whose rows the caller reads next, each once, in
  // that order: their rows are held in memory until read, so the caller bounds them.
  void PrefetchResults(const std::vector<std::string>& queries);

 private:
  std::unique_ptr<Session> session_;
  int command_timeout_ = 30;
};

// A recordset is a COM object so that it can travel through IDispatch (as the
// recordset parameters of the surface do); the component reaches the C++ object
// behind a VT_DISPATCH argument with Recordset::FromDispatch.
class Recordset final : public com::IDispatch {
 public:
  static com::ComPtr<Recordset> Create();
  // The Recordset behind an IDispatch made by Create(); throws "Type mismatch"
  // for any other object.
  static Recordset* FromDispatch(com::IDispatch* d);

  // adLockOptimistic makes the next Open updatable; must be set before Open.
  void SetLockType(int lock_type);
  // Positions on the first row. cursor_type adOpenDynamic or adOpenUnspecified; the
  // rows are a snapshot either way. An updatable open needs a "select * from T" query.
  void Open(const std::string& sql, Connection& cn, int cursor_type = adOpenUnspecified,
            int lock_type = adLockUnspecified, int options = -1);
  bool IsOpen() const;
  // Whether the recordset is past its last row. Closed: throws "...the object is closed.".
  bool Eof() const;
  // The named column of the current row, matched without regard to case.
  // No current row: throws "Either BOF or EOF is True, or the current record has
  // been deleted. Requested operation requires a current record."
  // Unknown name: throws "Item cannot be found in the collection corresponding to
  // the requested name or ordinal."
  com::Variant Field(std::string_view name) const;
  // Sets a column of the current row (updatable recordsets only).
  void Collect(std::string_view name, const com::Variant& value);
  // Writes the current row's changed columns back to the table.
  void Update();
  // Moves to the next row (possibly past the last). No current row: throws as Field does.
  void MoveNext();
  // Drops the rows; the recordset may be opened again. Closed: throws "...the object is closed.".
  void Close();

  // IUnknown / IDispatch (the dispatch members answer nothing: the recordset
  // is a value that travels, not a scripting object).
  com::HRESULT QueryInterface(com::REFIID riid, void** ppv) override;
  com::ULONG AddRef() override;
  com::ULONG Release() override;
  com::HRESULT GetTypeInfoCount(uint32_t* n) override;
  com::HRESULT GetTypeInfo(uint32_t, com::LCID, com::ITypeInfo**) override;
  com::HRESULT GetIDsOfNames(com::REFIID, com::OLECHAR**, uint32_t, com::LCID,
                             com::DISPID*) override;
  com::HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, uint16_t, com::DISPPARAMS*,
                      com::VARIANT*, com::EXCEPINFO*, uint32_t*) override;

 private:
  Recordset();
  ~Recordset();
  struct State;
  std::unique_ptr<State> s_;
  uint32_t refs_ = 1;
};

// Stored-procedure call (compatibility edition): parameters of type adVarChar,
// direction adParamInput, with a declared size that a longer value may not exceed.
class Command {
 public:
  struct Parameter {
    std::string name;
    int type = adVarChar;
    int direction = adParamInput;
    int size = 0;
    com::Variant value;
  };
  void SetActiveConnection(Connection* cn) { cn_ = cn; }
  void SetCommandTimeout(int seconds) { timeout_ = seconds; }
  // Only adCmdStoredProc: the layer calls stored procedures and nothing else. Any
  // other type throws errors::InvalidArgument, in every build.
  void SetCommandType(int type);
  void SetCommandText(std::string text) { text_ = std::move(text); }
  static Parameter CreateParameter(std::string name, int type, int direction, int size,
                                   com::Variant value);
  void Append(Parameter p) { params_.push_back(std::move(p)); }
  // Runs the procedure. A value longer than its parameter's size fails with
  // "String or binary data would be truncated." naming the parameter.
  void Execute();

 private:
  Connection* cn_ = nullptr;
  int timeout_ = 30;
  int type_ = adCmdStoredProc;
  std::string text_;
  std::vector<Parameter> params_;
};

}  // namespace db
