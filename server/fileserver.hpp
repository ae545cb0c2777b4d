// fileserver.hpp: the handler that serves a read-only in-memory tree (StaticFS).
//
// For the route's "*filepath" parameter it answers: 404 with an empty body for a name that is
// not plain or names nothing; the root's listing; a 301 to "NAME/" for a sub-directory; a file
// with Content-Length, Accept-Ranges and byte ranges (206, multipart, 416), its type by
// extension or by sniffing. HEAD gets the same headers and no body. Nothing is read from disk.
// File bytes are sent straight from the tree's memory; the whole bodies of files of at least
// kFileBodyMin bytes are also copied once, at start, into one sealed in-memory file, from which
// a socket sends them without copying (see FileBytes).
//
// Example:
//   auto tree = MemFS::Open(web::Static(), "static");
//   FileServer files(std::move(*tree));
//   engine routes GET and HEAD "/static/*filepath" to [&](Context& c) { files.Serve(c); }
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/context.hpp"
#include "server/memfs.hpp"
#include "server/response.hpp"

namespace tallywise::server {

class FileServer {
 public:
  // Files at least this large are sent from the sealed file. Smaller ones cost less as one
  // gathered write from memory than as a write and a sendfile.
  static constexpr std::size_t kFileBodyMin = 16 << 10;

  // Copies the large files into the sealed file; when the system cannot make one, every body
  // is written from memory.
  explicit FileServer(MemFS tree);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Serve answers one GET or HEAD request. Thread-safe: the tree is only read.
  void Serve(Context& c) const;

 private:
  void serveFile(Context& c, const MemFS::Entry& file) const;
  // The body of `file` with its place in the sealed file, when it has one.
  FileBytes bodyOf(const MemFS::Entry& file) const;

  MemFS tree_;
  std::string listing_;  // the root's listing, made once
  int sealedFd_ = -1;    // the large files' bytes, one after another; -1 when there is none
  std::unordered_map<const char*, std::int64_t> sealedOffsets_;  // by the file's bytes.data()
};

}  // namespace tallywise::server
