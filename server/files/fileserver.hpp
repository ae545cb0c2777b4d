// fileserver.hpp: answering requests for the files of a read-only in-memory tree (StaticFS).
//
// For a request's file path (the route's "*filepath" parameter) it answers: 404 with an empty body for a name that is
// not plain or names nothing; the root's listing; a 301 to "NAME/" for a sub-directory; a file
// with Content-Length, Accept-Ranges and byte ranges (206, multipart, 416), its type by
// extension or by sniffing. HEAD gets the same headers and no body. File bytes are sent straight
// from the tree's memory. Nothing is read from disk. It sees only what it needs of the request,
// and answers through the answer's writer.
//
// Example:
//   auto tree = MemFS::Open(files, "static");
//   FileServer server(std::move(*tree));
//   server.Serve(FileRequest{.filepath = "/css/main.css"}, writer);   // 200, the stylesheet
#pragma once

#include <string>
#include <string_view>

#include "server/files/memfs.hpp"
#include "server/response/response.hpp"

namespace tallywise::server {

// What the file server reads of one request.
struct FileRequest {
  std::string_view filepath;  // the path below the mount, "/" for its root
  std::string_view rawQuery;  // kept on a directory's redirect
  std::string_view range;     // the Range header, or empty
  bool ifRange = false;       // an If-Range header is present
};

class FileServer {
 public:
  explicit FileServer(MemFS tree);

  // Serve answers one GET or HEAD request into `w`, which holds no status, header or body of
  // this answer yet. Throws NetworkError when sending fails. Thread-safe: the tree is only read.
  void Serve(const FileRequest& request, ResponseWriter& w) const;

 private:
  void serveFile(const FileRequest& request, ResponseWriter& w, const MemFS::Entry& file) const;

  MemFS tree_;
  std::string listing_;  // the root's listing, made once
};

}  // namespace tallywise::server
