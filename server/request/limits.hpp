// limits.hpp: every cap the request library applies to what a client sends, in one place.
//
// Each cap says what happens to a body past it; the form decoders (form.cpp, urlencoded.cpp,
// multipart.cpp, mediatype.cpp) and their tests use these names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallywise::server {

// ---- URL-encoded bodies ----

// Bytes of an application/x-www-form-urlencoded body (10 MiB). Past it: no fields and
// "http: POST too large".
inline constexpr std::size_t kMaxURLEncodedBody = 10 << 20;
// Fields of one URL-encoded body. Past it: no fields and "http: too many form fields".
inline constexpr std::size_t kMaxURLEncodedFields = 10000;

// ---- media types (Content-Type, and Content-Disposition inside multipart bodies) ----

// Parameters of one media type. Past it the body is malformed: no fields and
// "mime: too many media parameters".
inline constexpr std::size_t kMaxMediaTypeParams = 100;

// ---- multipart bodies ----

// Memory a multipart body's text fields and bookkeeping may take in all (42 MiB: 10 MiB of
// fields plus the 32 MiB that file parts may also charge). Past it: no fields and
// "multipart: message too large".
inline constexpr std::size_t kMaxMultipartMemory = (32 << 20) + (10 << 20);
// Bytes of file-part content counted against kMaxMultipartMemory (32 MiB); later file contents
// are not counted, as they would not have been kept in memory.
inline constexpr std::int64_t kMaxMultipartFileMemory = 32 << 20;
// Parts of one multipart body. Past it: "multipart: message too large".
inline constexpr int kMaxMultipartParts = 1000;
// Bytes of one line of a part's header block, without its line end. Past it:
// "multipart: message too large", found without reading further into the body.
inline constexpr std::size_t kMaxPartHeaderLine = 8 << 10;
// Lines of one part's header block, folded continuations included. Past it:
// "multipart: message too large".
inline constexpr std::size_t kMaxPartHeaderLines = 100;
// Header lines of all parts of one body together (folded continuations not counted). Past it:
// "multipart: message too large".
inline constexpr int kMaxMultipartHeaderLines = 10000;
// What a part's bookkeeping costs against kMaxMultipartMemory beside its bytes: each header
// entry and each named part, a file part once more, and a stored header block at the least.
inline constexpr std::int64_t kMultipartEntryOverhead = 200;
inline constexpr std::int64_t kMultipartFileHeaderOverhead = 100;
inline constexpr std::int64_t kMultipartHeaderBlockOverhead = 400;

// ---- memory kept between requests ----

// A FormValues keeps up to this many fields' room and this many decoded bytes from one body to
// the next; ReleaseLarge gives back anything beyond, so that one large body does not pin memory
// for the rest of the connection.
inline constexpr std::size_t kKeptFormFields = 1024;
inline constexpr std::size_t kKeptFormStorage = 64 << 10;

}  // namespace tallywise::server
