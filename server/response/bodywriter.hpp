// bodywriter.hpp: where the bytes of an answer's body go.
//
// A BodyWriter is the sink that code producing a body writes into, without knowing whether the
// bytes are held, streamed to a connection or collected in memory. ResponseWriter is the one
// the engine hands out; a renderer (see server/engine/htmlrenderer.hpp) writes pages into it.
//
// Example:
//   void writeGreeting(server::BodyWriter& out) { out.Write("<p>hello</p>"); }
#pragma once

#include <string_view>

namespace tallywise::server {

class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Write appends `bytes` to the body. May throw (a failed connection: NetworkError); callers
  // let the exception pass, so that the recovery step sees it.
  virtual void Write(std::string_view bytes) = 0;

 protected:
  BodyWriter() = default;
  BodyWriter(const BodyWriter&) = default;
  BodyWriter& operator=(const BodyWriter&) = default;
};

}  // namespace tallywise::server
