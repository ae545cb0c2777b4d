// fileserver.hpp: the handler that serves a read-only in-memory tree (StaticFS).
//
// For the route's "*filepath" parameter it answers: 404 with an empty body for a name that is
// not plain or names nothing; the root's listing; a 301 to "NAME/" for a sub-directory; a file
// with Content-Length, Accept-Ranges and byte ranges (206, multipart, 416), its type by
// extension or by sniffing. HEAD gets the same headers and no body. File bytes are sent straight
// from the tree's memory. Nothing is read from disk.
//
// Example:
//   auto tree = MemFS::Open(web::Static(), "static");
//   FileServer files(std::move(*tree));
//   engine routes GET and HEAD "/static/*filepath" to [&](Context& c) { files.Serve(c); }
#pragma once

#include <string>

#include "server/engine/context.hpp"
#include "server/files/memfs.hpp"

namespace tallywise::server {

class FileServer {
 public:
  explicit FileServer(MemFS tree);

  // Serve answers one GET or HEAD request. Thread-safe: the tree is only read.
  void Serve(Context& c) const;

 private:
  void serveFile(Context& c, const MemFS::Entry& file) const;

  MemFS tree_;
  std::string listing_;  // the root's listing, made once
};

}  // namespace tallywise::server
