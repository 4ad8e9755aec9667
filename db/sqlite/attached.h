// The database files attached to a session, each by one schema name, and what a
// prepared statement reads and writes of them. Read by the session's transaction
// and wait state; only the catalog (catalog.cpp) attaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace db::sqlite {

// The schemas a prepared statement reads and writes.
struct Access {
  std::set<std::string> reads, writes;
  // Their database files, resolved when the session had `resolved_at` schemas.
  mutable size_t resolved_at = SIZE_MAX;
  mutable std::set<std::string> touched_files, written_files;
  mutable bool wal_ready = false;  // its written databases were put in WAL mode
};

class AttachedFiles {
 public:
  // Records that the canonical `file` is attached as schema `alias`.
  void Add(const std::string& file, const std::string& alias) {
    alias_of_file_[file] = alias;
    file_of_alias_[alias] = file;
  }
  // The schema name of the canonical `file`; null when it is not attached.
  const std::string* AliasOf(const std::string& file) const {
    auto it = alias_of_file_.find(file);
    return it == alias_of_file_.end() ? nullptr : &it->second;
  }
  // The file of an attached schema (main and tempdb always are).
  const std::string& FileOf(const std::string& alias) const { return file_of_alias_.at(alias); }
  // Schema name -> canonical file, for every attached database.
  const std::map<std::string, std::string>& ByAlias() const { return file_of_alias_; }
  // How many databases are attached; grows with every attach, and only then.
  size_t size() const { return file_of_alias_.size(); }
  // The files of `schemas`; schemas without a file are left out.
  std::set<std::string> FilesOf(const std::set<std::string>& schemas) const {
    std::set<std::string> files;
    for (const auto& s : schemas)
      if (auto it = file_of_alias_.find(s); it != file_of_alias_.end()) files.insert(it->second);
    return files;
  }
  // The names of the files a statement writes (else reads, else main's), for a
  // failure or a wait of the statement.
  std::string Label(const Access& a) const {
    std::set<std::string> files = FilesOf(a.writes);
    if (files.empty()) files = FilesOf(a.reads);
    if (files.empty()) files.insert(FileOf("main"));
    return Names(files);
  }
  // The names of every attached file, by schema name.
  std::string AllNames() const {
    std::string out;
    for (const auto& [alias, file] : file_of_alias_) out += (out.empty() ? "" : ", ") + Name(file);
    return out;
  }

 private:
  static std::string Name(const std::string& file) { return std::filesystem::path(file).filename().string(); }
  static std::string Names(const std::set<std::string>& files) {
    std::string out;
    for (const auto& f : files) out += (out.empty() ? "" : ", ") + Name(f);
    return out;
  }

  std::map<std::string, std::string> alias_of_file_, file_of_alias_;
};

}  // namespace db::sqlite
