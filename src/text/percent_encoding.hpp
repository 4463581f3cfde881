// %XX escapes (upper-case hex), for the start address and, on Windows, for
// the command line that hands it to the browser: one mechanism, each with its
// own rule for which bytes need it.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// `text` with every byte for which `needs_escape` holds written as %XX.
std::string percent_encode_if(std::string_view text, bool (*needs_escape)(unsigned char byte));

}  // namespace pelmora
