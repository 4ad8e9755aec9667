// The tallyport command: hosts an edition of the component as any COM host would
// (ProgID through the registry, else the edition's library beside the program;
// always DllGetClassObject and IDispatch) and runs one extraction, or registers,
// prints the type library, and prepares servers.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "com/comptr.h"
#include "com/error.h"
#include "com/registry.h"
#include "com/variant.h"
#include "db/admin.h"
#include "demo/demo.h"
#include "editions/edition.h"
#include "host/check.h"
#include "host/json.h"
#include "host/run_report.h"

namespace {

using host::JsonString;

constexpr int kExitUsage = 64;

const char* kUsage =
    "usage:\n"
    "  tallyport cashvouch|summary [--edition current|compat]\n"
    "      --acc-server S  --acc-db D  [--acc-password P]\n"
    "      --olap-server S --olap-db D [--olap-password P]\n"
    "      --begin DATE --end DATE [--scope TEXT] [--json] [--quiet] [--trace FILE]\n"
    "  tallyport check (the extraction's server, db and password options) [--edition E] [--json]\n"
    "  tallyport server init DIR [--name NAME [--replace]] [--sa-password P]\n"
    "  tallyport server name NAME DIR [--replace]\n"
    "  tallyport server forget NAME\n"
    "  tallyport server list\n"
    "  tallyport database create --server S --db D [--password P]\n"
    "  tallyport procedures install --server S --db D [--password P]\n"
    "  tallyport demo DIR [--name NAME] [--replace] [--vouchers N] [--seed S]\n"
    "      [--ledger-start YYYY-MM-DD] [--sa-password P]\n"
    "  tallyport register|unregister [--edition current|compat]\n"
    "  tallyport typelib [--edition current|compat]\n"
    "\n"
    "A server S is, in this order: an existing directory (an embedded server), a name\n"
    "registered with 'server init --name' or 'server name' (see 'server list'), else a\n"
    "SQL Server network name. A text with '/' or starting with '.' or '~' is always a\n"
    "directory. DATE: YYYY-MM-DD (also YYYY/MM/DD, YYYYMMDD).\n"
    "--scope TEXT: what the host passes in sErrorMsg. For summary (current edition) '1'\n"
    "  selects audited vouchers for the movement rows, anything else posted vouchers;\n"
    "  the compatibility edition's summary and cashvouch ignore it. On success it is\n"
    "  returned unchanged.\n"
    "--json: one JSON object on standard output for every outcome (\"error\" where there\n"
    "  is no \"result\"). --trace FILE: append every statement sent, passwords masked,\n"
    "  after a header line per run. --quiet: no progress or report on standard error.\n"
    "Passwords: a password given on the command line is visible to other users of the\n"
    "machine in the process list. Prefer the environment: TALLYPORT_ACC_PASSWORD,\n"
    "TALLYPORT_OLAP_PASSWORD (also read for --password) and TALLYPORT_SA_PASSWORD.\n"
    "Exit status: 0 done, 1 the extraction (or command) failed, 2 the call failed (a date\n"
    "argument of cashvouch that is not a date), 64 usage error.\n";

struct UsageError {
  std::string what;
};

// Options of one subcommand: name -> takes a value. Flags map to "1".
struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::string> opts;
};

Parsed Parse(const std::vector<std::string>& args, const std::map<std::string, bool>& known) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0) {
      auto it = known.find(a);
      if (it == known.end()) {
        // An option glued to its value may carry a password: name the option only.
        size_t eq = a.find('=');
        if (eq != std::string::npos)
          throw UsageError{"unknown option " + a.substr(0, eq) + "=...; give the value as the next argument"};
        throw UsageError{"unknown option " + a};
      }
      if (p.opts.count(a)) throw UsageError{"option given twice: " + a};
      // A value that is itself an option ("--olap-db --quiet") means the value was
      // left out; taking the option as the value would run against the wrong thing.
      if (it->second && (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0))
        throw UsageError{"option " + a + " needs a value"};
      p.opts.emplace(a, it->second ? args[++i] : std::string(1, '1'));
    } else {
      p.positional.push_back(a);
    }
  }
  return p;
}

std::string Opt(const Parsed& p, const std::string& name, const char* env = nullptr,
                bool required = true) {
  auto it = p.opts.find(name);
  if (it != p.opts.end()) return it->second;
  if (env != nullptr) {
    if (const char* v = std::getenv(env)) return v;
  }
  if (required) throw UsageError{"missing " + name};
  return "";
}

bool Compat(const Parsed& p) {
  std::string e = Opt(p, "--edition", nullptr, false);
  if (e.empty() || e == "current") return false;
  if (e == "compat") return true;
  throw UsageError{"--edition must be current or compat"};
}

std::string ProgramDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "." : exe.parent_path().string();
}

std::string LibraryPath(bool compat) {
  return ProgramDir() + (compat ? "/libtallyport-compat.so" : "/libtallyport.so");
}

// The library's own exports, for register/unregister/typelib.
void* OpenLibrary(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  return h;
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

// The run report's file, unlinked as soon as it is made: the component writes it
// by the name /proc/self/fd/N and the host reads it back through the descriptor, so
// a run killed midway leaves nothing in the temporary directory. -1 when there is
// no such file; the report is advisory.
int TempReportFile() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tallyport-report-XXXXXX";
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

// --json: the command prints exactly one object on standard output, whatever the
// outcome; main() prints it for failures that end the command before the run does.
bool g_json = false;
bool g_json_printed = false;

void PrintJson(const std::string& members) {
  std::printf("{%s}\n", members.c_str());
  std::fflush(stdout);
  g_json_printed = true;
}

// The flag whose value the component cannot read as a date, with that value; empty
// when both convert (the conversion is the component's own).
std::string UnreadableDate(const std::vector<std::pair<std::string, std::string>>& dates) {
  for (const auto& [flag, value] : dates) {
    try {
      (void)com::Variant::Text(value).ToDate();
    } catch (const std::exception&) {
      return flag + " '" + value + "' is not a date";
    }
  }
  return "";
}

// Control characters would break the trace's one-line header.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int Extract(const std::string& cls, const std::vector<std::string>& args) {
  Parsed p = Parse(args, {{"--edition", true},      {"--acc-server", true}, {"--acc-db", true},
                          {"--acc-password", true}, {"--olap-server", true}, {"--olap-db", true},
                          {"--olap-password", true}, {"--begin", true},    {"--end", true},
                          {"--scope", true},         {"--json", false},    {"--quiet", false},
                          {"--trace", true},         {"--help", false}});
  if (p.opts.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!p.positional.empty()) throw UsageError{"unexpected argument " + p.positional[0]};
  // CashVouch is the same class in both editions; the edition picks the library.
  bool compat = Compat(p);
  const std::string acc_server = Opt(p, "--acc-server"), acc_db = Opt(p, "--acc-db");
  const std::string olap_server = Opt(p, "--olap-server"), olap_db = Opt(p, "--olap-db");
  const std::string begin = Opt(p, "--begin"), end = Opt(p, "--end");
  std::vector<std::string> values = {
      acc_server,  Opt(p, "--acc-password", "TALLYPORT_ACC_PASSWORD", false),
      acc_db,      olap_server,
      Opt(p, "--olap-password", "TALLYPORT_OLAP_PASSWORD", false), olap_db,
      begin,       end};
  bool json = p.opts.count("--json") > 0;
  bool quiet = p.opts.count("--quiet") > 0;
  std::string scope = Opt(p, "--scope", nullptr, false);
  const std::string class_name = cls == "cashvouch" ? "CashVouch" : "Summary";
  if (p.opts.count("--trace")) {
    // A trace that cannot be written is found out before anything runs, not after
    // the statements it should have held were sent.
    const std::string& trace = p.opts["--trace"];
    std::FILE* f = trace.empty() ? nullptr : std::fopen(trace.c_str(), "a");
    if (f == nullptr)
      throw UsageError{"--trace " + trace + ": cannot write (" + std::strerror(trace.empty() ? ENOENT : errno) + ")"};
    std::string header = "-- tallyport run " + UtcNow() + " class=" + class_name +
                         " edition=" + (compat ? "compat" : "current") + " acc=" + OneLine(acc_server) + "/" +
                         OneLine(acc_db) + " olap=" + OneLine(olap_server) + "/" + OneLine(olap_db) +
                         " range=" + OneLine(begin) + ".." + OneLine(end) + "\n";
    bool ok = std::fputs(header.c_str(), f) >= 0;
    if (std::fclose(f) != 0 || !ok) throw UsageError{"--trace " + trace + ": cannot write"};
    setenv("TALLYPORT_TRACE", trace.c_str(), 1);
  }
  const int report_fd = TempReportFile();
  if (report_fd >= 0) setenv("TALLYPORT_REPORT", ("/proc/self/fd/" + std::to_string(report_fd)).c_str(), 1);
  if (!quiet && isatty(2)) setenv("TALLYPORT_PROGRESS", "1", 1);
  else unsetenv("TALLYPORT_PROGRESS");

  auto start = std::chrono::steady_clock::now();
  com::ComPtr<com::IDispatch> obj = CreateObject(cls, compat);
  com::DISPID id;
  if (com::Failed(com::GetDispId(obj.get(), "ExtractData", &id)))
    throw std::runtime_error("the object has no ExtractData");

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
  if (report_fd >= 0) {
    report = ReadReport(report_fd);
    close(report_fd);
    while (!report.empty() && (report.back() == '\n' || report.back() == ' ')) report.pop_back();
  }

  bool failed_call = com::Failed(hr);
  std::string text;
  int code;
  if (failed_call) {
    text = hr == com::DISP_E_EXCEPTION ? com::Utf8FromBstr(ei.bstrDescription) : "the call failed";
    code = 2;
  } else {
    code = res.ToI2() == 0 ? 0 : 1;
    text = msg.IsNull() ? "" : msg.ToText();
  }
  com::ClearExcepInfo(&ei);
  // The component's message stays as it reports it; the host's line adds which
  // argument it could not read.
  const std::string date_note =
      code != 0 && text == "Type mismatch" ? UnreadableDate({{"--begin", begin}, {"--end", end}}) : "";
  const std::string line = date_note.empty() ? text : text + " (" + date_note + ")";

  if (json) {
    std::string members = "\"result\": " + std::string(failed_call ? "null" : std::to_string(code)) +
                          ", \"sErrorMsg\": " + JsonString(text) +
                          ", \"failedCall\": " + (failed_call ? "true" : "false");
    if (failed_call) members += ", \"error\": " + JsonString(line);
    else if (!date_note.empty()) members += ", \"note\": " + JsonString(date_note);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", secs);
    members += ", \"seconds\": " + std::string(seconds) + ", \"report\": " + (report.empty() ? "null" : report) +
               ", \"exitCode\": " + std::to_string(code);
    PrintJson(members);
  }
  if (code != 0) std::fprintf(stderr, "tallyport %s: %s\n", cls.c_str(), line.c_str());
  if (!quiet && !report.empty()) std::fputs(host::DescribeRunReport(report).c_str(), stderr);
  return code;
}

int Register(bool do_register, const std::vector<std::string>& args) {
  Parsed p = Parse(args, {{"--edition", true}, {"--help", false}});
  if (p.opts.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!p.positional.empty()) throw UsageError{"unexpected argument " + p.positional[0]};
  const char* fn = do_register ? "DllRegisterServer" : "DllUnregisterServer";
  for (const std::string& lib : {LibraryPath(Compat(p)), ProgramDir() + "/libtermmisc.so"}) {
    if (lib.find("termmisc") != std::string::npos && !std::filesystem::exists(lib)) continue;
    // The stand-in serves both editions: it goes with the last of them.
    if (!do_register && lib.find("termmisc") != std::string::npos &&
        std::ranges::any_of(com::Registry::TypeLibs(), [](const auto& t) { return t.libid == editions::kTypeLibId; }))
      continue;
    void* h = OpenLibrary(lib);
    auto f = reinterpret_cast<com::DllRegisterServerFn>(dlsym(h, fn));
    if (f == nullptr || com::Failed(f())) {
      auto why = reinterpret_cast<const char* (*)()>(dlsym(h, "TallyportRegistrationError"));
      std::fprintf(stderr, "tallyport: %s failed for %s%s%s\n", fn, lib.c_str(), why && *why() ? ": " : "",
                   why ? why() : "");
      return 1;
    }
  }
  std::printf("%s in %s\n", do_register ? "registered" : "unregistered", com::RegistryPath().c_str());
  return 0;
}

int TypeLib(const std::vector<std::string>& args) {
  Parsed p = Parse(args, {{"--edition", true}, {"--help", false}});
  if (p.opts.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!p.positional.empty()) throw UsageError{"unexpected argument " + p.positional[0]};
  void* h = OpenLibrary(LibraryPath(Compat(p)));
  auto f = reinterpret_cast<char* (*)()>(dlsym(h, "TallyportTypeLibText"));
  if (f == nullptr) throw std::runtime_error("the library carries no type library text");
  char* text = f();
  if (text == nullptr) throw std::runtime_error("out of memory");
  std::fputs(text, stdout);
  std::free(text);
  return 0;
}

// The embedded server a --server value names; a SQL Server network name is refused
// with `what_then`, what to do there instead.
std::string EmbeddedDirOrRefuse(const std::string& server, const std::string& what_then) {
  std::optional<std::string> dir = db::admin::EmbeddedServerDir(server);
  if (!dir) throw std::runtime_error(server + " is not an embedded server (no such directory or server name); " +
                                     what_then);
  return *dir;
}

int Server(const std::vector<std::string>& args) {
  Parsed p = Parse(args, {{"--sa-password", true}, {"--name", true}, {"--replace", false}, {"--help", false}});
  if (p.opts.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string verb = p.positional.empty() ? "" : p.positional[0];
  const bool replace = p.opts.count("--replace") > 0;
  auto only = [&](std::initializer_list<std::string_view> allowed) {
    for (const auto& [name, value] : p.opts)
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
        throw UsageError{name + " does not go with server " + verb};
  };
  if (verb == "init") {
    if (p.positional.size() != 2) throw UsageError{"expected: server init DIR"};
    only({"--sa-password", "--name", "--replace"});
    if (replace && !p.opts.count("--name")) throw UsageError{"--replace goes with --name"};
    const std::string& dir = p.positional[1];
    // A bad name is refused before the server is made.
    if (p.opts.count("--name") && !db::admin::IsValidServerName(p.opts["--name"]))
      throw UsageError{"--name " + p.opts["--name"] + ": use 1 to 20 letters, digits, '_' or '-', starting with a "
                       "letter or digit"};
    db::admin::InitServer(dir, Opt(p, "--sa-password", "TALLYPORT_SA_PASSWORD", false));
    std::printf("embedded server ready in %s\n", dir.c_str());
    if (p.opts.count("--name")) {
      db::admin::RegisterServerName(p.opts["--name"], dir, replace);
      std::printf("named %s in %s\n", p.opts["--name"].c_str(), db::admin::ServerCatalogPath().c_str());
    }
    return 0;
  }
  if (verb == "name") {
    if (p.positional.size() != 3) throw UsageError{"expected: server name NAME DIR"};
    only({"--replace"});
    db::admin::RegisterServerName(p.positional[1], p.positional[2], replace);
    std::printf("named %s in %s\n", p.positional[1].c_str(), db::admin::ServerCatalogPath().c_str());
    return 0;
  }
  if (verb == "forget") {
    if (p.positional.size() != 2) throw UsageError{"expected: server forget NAME"};
    only({});
    if (!db::admin::ForgetServerName(p.positional[1])) {
      std::fprintf(stderr, "tallyport server: no server is named %s\n", p.positional[1].c_str());
      return 1;
    }
    std::printf("forgot %s\n", p.positional[1].c_str());
    return 0;
  }
  if (verb == "list") {
    if (p.positional.size() != 1) throw UsageError{"expected: server list"};
    only({});
    std::vector<db::admin::ServerName> names = db::admin::ServerNames();
    std::printf("# %s\n", db::admin::ServerCatalogPath().c_str());
    for (const auto& n : names) {
      std::error_code ec;
      const bool there = std::filesystem::is_directory(n.dir, ec);
      std::printf("%-20s %s%s\n", n.name.c_str(), n.dir.c_str(), there ? "" : "  (missing)");
    }
    return 0;
  }
  throw UsageError{"expected: server init|name|forget|list"};
}

int Database(const std::vector<std::string>& args) {
  Parsed p = Parse(args, {{"--server", true}, {"--db", true}, {"--password", true}, {"--help", false}});
  if (p.opts.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (p.positional.size() != 1 || p.positional[0] != "create") throw UsageError{"expected: database create"};
  const std::string server = Opt(p, "--server"), database = Opt(p, "--db");
  const std::string dir = EmbeddedDirOrRefuse(server, "on SQL Server use CREATE DATABASE");
  std::string file = db::admin::CreateDatabase(dir, Opt(p, "--password", "TALLYPORT_OLAP_PASSWORD", false), database);
  std::printf("database %s created on %s (%s)\n", database.c_str(), server.c_str(), file.c_str());
  return 0;
}

int Procedures(const std::vector<std::string>& args) {
  Parsed p = Parse(args, {{"--server", true}, {"--db", true}, {"--password", true}, {"--help", false}});
  if (p.opts.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (p.positional.size() != 1 || p.positional[0] != "install") throw UsageError{"expected: procedures install"};
  std::string server = Opt(p, "--server"), database = Opt(p, "--db");
  std::optional<std::string> dir = db::admin::EmbeddedServerDir(server);
  if (!dir) {
    std::fprintf(stderr, "tallyport procedures: %s is not an embedded server; on SQL Server run the "
                         "scripts in sql/\n", server.c_str());
    return 1;
  }
  if (!db::admin::HasDatabase(*dir, database)) {
    std::fprintf(stderr,
                 "tallyport procedures: there is no database %s on %s; make it first with\n"
                 "  tallyport database create --server %s --db %s\n",
                 database.c_str(), server.c_str(), server.c_str(), database.c_str());
    return 1;
  }
  db::admin::InstallProcedures(*dir, Opt(p, "--password", "TALLYPORT_OLAP_PASSWORD", false), database);
  std::printf("procedures sp_gl_qcbl and Sp_Gl_QcBlYE installed in %s\n", database.c_str());
  return 0;
}

int Demo(const std::vector<std::string>& args) {
  Parsed p = Parse(args, {{"--vouchers", true}, {"--seed", true}, {"--sa-password", true}, {"--name", true},
                          {"--replace", false}, {"--ledger-start", true}, {"--help", false}});
  if (p.opts.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (p.positional.size() != 1) throw UsageError{"expected: demo DIR"};
  demo::DemoOptions o;
  auto number = [](const std::string& v, const char* what) {
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0) throw UsageError{std::string(what) + " must be a number"};
    return n;
  };
  if (p.opts.count("--vouchers")) o.vouchers = number(p.opts["--vouchers"], "--vouchers");
  if (p.opts.count("--seed")) o.seed = static_cast<uint64_t>(number(p.opts["--seed"], "--seed"));
  if (p.opts.count("--name") && !db::admin::IsValidServerName(p.opts["--name"]))
    throw UsageError{"--name " + p.opts["--name"] + ": use 1 to 20 letters, digits, '_' or '-', starting with a "
                     "letter or digit"};
  o.sa_password = Opt(p, "--sa-password", "TALLYPORT_SA_PASSWORD", false);
  o.replace = p.opts.count("--replace") > 0;
  if (p.opts.count("--ledger-start")) o.ledger_start = p.opts["--ledger-start"];
  const std::string& dir = p.positional[0];
  demo::DemoSummary s = demo::CreateDemo(dir, o);
  std::printf("demo account set vxdata_001_2006 in %s: %lld accounts, %lld voucher lines, %lld cash lines\n",
              dir.c_str(), static_cast<long long>(s.accounts),
              static_cast<long long>(s.voucher_lines), static_cast<long long>(s.cash_lines));
  if (p.opts.count("--name")) {
    // The demo's name follows the demo: --replace also moves a name registered for
    // another directory.
    db::admin::RegisterServerName(p.opts["--name"], dir, o.replace);
    std::printf("named %s in %s\n", p.opts["--name"].c_str(), db::admin::ServerCatalogPath().c_str());
  }
  return 0;
}

int Run(const std::vector<std::string>& argv) {
  if (argv.empty()) throw UsageError{"no command"};
  const std::string& cmd = argv[0];
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "cashvouch" || cmd == "summary") return Extract(cmd, rest);
  if (cmd == "register" || cmd == "unregister") return Register(cmd == "register", rest);
  if (cmd == "typelib") return TypeLib(rest);
  if (cmd == "server") return Server(rest);
  if (cmd == "demo") return Demo(rest);
  if (cmd == "procedures") return Procedures(rest);
  if (cmd == "database") return Database(rest);
  if (cmd == "check") return host::Check(rest);
  throw UsageError{"unknown command " + cmd};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  g_json = std::find(args.begin(), args.end(), "--json") != args.end();
  int code;
  std::string error;
  try {
    return Run(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tallyport: %s\n%s", e.what.c_str(), kUsage);
    error = e.what;
    code = kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tallyport: %s\n", e.what());
    error = e.what();
    code = 1;
  }
  if (g_json && !g_json_printed) PrintJson("\"error\": " + JsonString(error) + ", \"exitCode\": " + std::to_string(code));
  return code;
}
