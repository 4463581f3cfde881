// The %XX escapes of the start address and the Windows command line (percent_encoding.hpp).
#include "text/percent_encoding.hpp"

namespace pelmora {

std::string percent_encode_if(std::string_view text, bool (*needs_escape)(unsigned char byte))
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (needs_escape(byte)) {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace pelmora
