// requesthandler.hpp: what a connection hands its parsed requests to.
//
// The session owns the connection's input and output; it knows nothing of routes or handlers.
// For each request it asks its RequestHandler for the record to parse into, fills it, and asks
// the handler to answer through the session's ResponseWriter, which the session then
// completes. The engine makes one RequestHandler per connection.
//
// Example:
//   class Echo final : public RequestHandler {
//    public:
//     ParsedRequest& NextRequest() override { request_.Reset(); return request_; }
//     void Handle(ResponseWriter& w) override { w.Write(request_.path); }
//    private:
//     ParsedRequest request_;
//   };
#pragma once

#include "base/clock.hpp"
#include "server/http1/parsedrequest.hpp"
#include "server/response/response.hpp"

namespace tallywise::server {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // NextRequest returns the record the next request is parsed into, cleared (Reset). The same
  // record every time; owned by the handler.
  [[nodiscard]] virtual ParsedRequest& NextRequest() = 0;

  // Handle answers the request now held in that record through `writer`, which the session has
  // reset for it and finishes afterwards. Throws NetworkError when the connection fails; any
  // other exception ends the connection.
  virtual void Handle(ResponseWriter& writer) = 0;

  // DateClock is the clock of the answers' Date header: the system's unless the handler says
  // otherwise. Read once, when the session is made; must outlive the session.
  [[nodiscard]] virtual const base::Clock& DateClock() const { return base::SystemClock(); }

 protected:
  RequestHandler() = default;
  RequestHandler(const RequestHandler&) = default;
  RequestHandler& operator=(const RequestHandler&) = default;
};

}  // namespace tallywise::server
