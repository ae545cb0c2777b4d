#include "server/files/fileserver.hpp"

#include <charconv>
#include <string>

#include "server/files/mime.hpp"
#include "server/files/ranges.hpp"

namespace tallywise::server {

namespace {

std::string_view formatNumber(char (&digits)[24], std::int64_t n) {
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::string_view(digits, static_cast<std::size_t>(end - digits));
}

std::string_view sliceOf(const MemFS::Entry& file, const ByteRange& range) {
  return file.bytes.substr(static_cast<std::size_t>(range.start),
                           static_cast<std::size_t>(range.length));
}

// Sends the parts of a multipart/byteranges plan, whose headers are already set.
void sendParts(ResponseWriter& w, const RangePlan& plan, const MemFS::Entry& file) {
  // Each part's header is written just before its slice, into one reused buffer; the writer
  // copies small pieces and sends large slices straight from the file's memory.
  std::string header;
  for (std::size_t i = 0; i < plan.slices.size(); ++i) {
    PartHeader(plan, i, header);
    w.Write(header);
    w.Write(sliceOf(file, plan.slices[i]));
  }
  w.Write(plan.tail);
}

}  // namespace

FileServer::FileServer(MemFS tree) : tree_(std::move(tree)) {
  listing_ = DirectoryListing(tree_.Root());
}

void FileServer::Serve(const FileRequest& request, ResponseWriter& w) const {
  const std::optional<std::string_view> name = PlainName(request.filepath);
  const MemFS::Entry* entry = name ? (name->empty() ? &tree_.Root() : tree_.Lookup(*name))
                                   : nullptr;
  if (entry == nullptr) {
    // A bare 404: no body, no content type (unlike the unknown-path answer).
    w.SetStatus(404);
    return;
  }
  if (!entry->isDir) return serveFile(request, w, *entry);
  if (!name->empty()) {
    // A directory is named with a trailing slash; that form then fails the name check, so
    // sub-directories are never listed.
    std::string location(entry->name);
    location += '/';
    if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
    (void)w.SetHeader("Location", location);
    w.SetStatus(301);
    return;
  }
  if (const MemFS::Entry* index = tree_.Lookup("index.html"); index && !index->isDir) {
    return serveFile(request, w, *index);
  }
  (void)w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetStatus(200);
  const std::string_view body[] = {listing_};
  w.SendBody(body);
}

void FileServer::serveFile(const FileRequest& request, ResponseWriter& w,
                           const MemFS::Entry& file) const {
  std::string_view type = w.GetHeader("Content-Type");
  if (!w.HasHeader("Content-Type")) {
    type = TypeByExtension(ExtensionOf(file.name));
    if (type.empty()) type = DetectContentType(file.bytes.substr(0, 512));
  }
  (void)w.SetHeader("Accept-Ranges", "bytes");
  const auto size = static_cast<std::int64_t>(file.bytes.size());
  const std::string_view range = request.range;
  char digits[24];

  // The common case, the whole file, needs no plan: headers and the file's bytes in one write.
  // An If-Range cannot match (the tree has neither dates nor entity tags), so it asks for the
  // whole file too.
  if (range.empty() || request.ifRange) {
    (void)w.SetHeader("Content-Type", type);
    (void)w.SetHeader("Content-Length", formatNumber(digits, size));
    w.SetStatus(200);
    const std::string_view body[] = {file.bytes};
    w.SendBody(body);
    return;
  }

  const RangePlan plan = PlanRanges(range, size, type);
  (void)w.SetHeader("Content-Type", plan.contentType);
  if (!plan.contentRange.empty()) (void)w.SetHeader("Content-Range", plan.contentRange);
  if (plan.status == 416) (void)w.SetHeader("X-Content-Type-Options", "nosniff");
  (void)w.SetHeader("Content-Length", formatNumber(digits, plan.contentLength));
  w.SetStatus(plan.status);
  if (plan.delimiter.empty()) {
    // One piece of the file, or the error text: sent at once.
    const std::string_view body[] = {
        plan.slices.empty() ? std::string_view() : sliceOf(file, plan.slices[0]), plan.tail};
    w.SendBody(body);
    return;
  }
  sendParts(w, plan, file);
}

}  // namespace tallywise::server
