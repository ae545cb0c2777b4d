// printable.hpp: which code points the log writes as they are, and which as escapes.
#pragma once

namespace tallywise::server {

// IsPrintable reports whether the code point `r` is shown as itself in a quoted log text: the
// printable ASCII characters (U+0020 to U+007E) and, from U+00A0 on, letters, marks, numbers,
// punctuation and symbols. Spaces other than U+0020, controls, format characters and unassigned
// code points are not.
[[nodiscard]] bool IsPrintable(char32_t r);

}  // namespace tallywise::server
