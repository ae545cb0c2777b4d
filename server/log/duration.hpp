// duration.hpp: durations as the log shows them ("1.5ms", "1m30s").
//
//   FormatDuration(1500us) == "1.5ms"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tallywise::server {

// FormatDuration writes `d` the way durations are shown in the log: "0s", "250ns", "1.5µs",
// "1.5ms", "2.5s", "1m30s", "1h2m3s" (a fraction of at most nine digits, no trailing zeros;
// negative durations carry a leading "-").
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// AppendDuration is FormatDuration appending to `out` without a temporary.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// FormatDurationInto writes the text of `d` nanoseconds right-aligned into buf[0, 32) and returns
// the index of its first byte; the text is buf[index, 32). Allocates nothing.
[[nodiscard]] std::size_t FormatDurationInto(char (&buf)[32], std::int64_t d);

}  // namespace tallywise::server
