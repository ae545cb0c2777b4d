#include "server/fileserver.hpp"

#include <charconv>
#include <vector>

#include "server/mime.hpp"
#include "server/ranges.hpp"
#include "server/state.hpp"

namespace tallywise::server {

namespace {

std::string_view formatNumber(char (&digits)[24], std::int64_t n) {
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::string_view(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

FileServer::FileServer(MemFS tree) : tree_(std::move(tree)) {
  listing_ = DirectoryListing(tree_.Root());
}

void FileServer::Serve(Context& c) const {
  ContextAccess::State& s = ContextAccess::Of(c);
  const std::optional<std::string_view> name = PlainName(c.Param("filepath"));
  const MemFS::Entry* entry = name ? (name->empty() ? &tree_.Root() : tree_.Lookup(*name))
                                   : nullptr;
  if (entry == nullptr) {
    // A bare 404: no body, no content type (unlike the unknown-path answer).
    c.Status(404);
    return;
  }
  ResponseWriter& w = *s.writer;
  if (!entry->isDir) return serveFile(c, *entry);
  if (!name->empty()) {
    // A directory is named with a trailing slash; that form then fails the name check, so
    // sub-directories are never listed.
    std::string location(entry->name);
    location += '/';
    if (!s.rawQuery.empty()) location.append("?").append(s.rawQuery);
    (void)w.SetHeader("Location", location);
    c.Status(301);
    return;
  }
  if (const MemFS::Entry* index = tree_.Lookup("index.html"); index && !index->isDir) {
    return serveFile(c, *index);
  }
  (void)w.SetHeader("Content-Type", "text/html; charset=utf-8");
  c.Status(200);
  const std::string_view body[] = {listing_};
  w.SendBody(body);
}

void FileServer::serveFile(Context& c, const MemFS::Entry& file) const {
  ContextAccess::State& s = ContextAccess::Of(c);
  ResponseWriter& w = *s.writer;
  std::string_view type = w.GetHeader("Content-Type");
  if (!w.HasHeader("Content-Type")) {
    type = TypeByExtension(ExtensionOf(file.name));
    if (type.empty()) type = DetectContentType(file.bytes.substr(0, 512));
  }
  (void)w.SetHeader("Accept-Ranges", "bytes");
  const auto size = static_cast<std::int64_t>(file.bytes.size());
  const std::string_view range = s.FindHeader("Range");
  char digits[24];

  // The common case, the whole file, needs no plan: headers and the file's bytes in one write.
  // An If-Range cannot match (the tree has neither dates nor entity tags), so it asks for the
  // whole file too.
  if (range.empty() || s.CountHeader("If-Range") > 0) {
    (void)w.SetHeader("Content-Type", type);
    (void)w.SetHeader("Content-Length", formatNumber(digits, size));
    c.Status(200);
    const std::string_view body[] = {file.bytes};
    w.SendBody(body);
    return;
  }

  const RangePlan plan = PlanRanges(range, size, type);
  (void)w.SetHeader("Content-Type", plan.contentType);
  if (!plan.contentRange.empty()) (void)w.SetHeader("Content-Range", plan.contentRange);
  if (plan.status == 416) (void)w.SetHeader("X-Content-Type-Options", "nosniff");
  (void)w.SetHeader("Content-Length", formatNumber(digits, plan.contentLength));
  c.Status(plan.status);
  std::vector<std::string_view> body;
  body.reserve(plan.parts.size() * 2 + 1);
  for (const RangePart& part : plan.parts) {
    if (!part.header.empty()) body.push_back(part.header);
    body.push_back(file.bytes.substr(static_cast<std::size_t>(part.slice.start),
                                     static_cast<std::size_t>(part.slice.length)));
  }
  if (!plan.tail.empty()) body.push_back(plan.tail);
  w.SendBody(body);
}

}  // namespace tallywise::server
